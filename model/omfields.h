#pragma once

// Every field class of the structure model.

#include "model/omactionfields.h"
#include "model/omchoicefields.h"
#include "model/omcomputedfields.h"
#include "model/omdatetimefields.h"
#include "model/omfield.h"
#include "model/omfilefield.h"
#include "model/omlayoutfields.h"
#include "model/omlinkfields.h"
#include "model/omnumberfield.h"
#include "model/omstringfield.h"
