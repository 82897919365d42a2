#pragma once

// Registers every resource file compiled into the program (language tables, images).
// Safe to call any number of times and from any thread.
void zidoInitResources();
