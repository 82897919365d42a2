#pragma once

// The exception of the blocking SMTP client: one integer error code, and its fixed English text.

#include <exception>
#include <string>

class ECSmtp : public std::exception
{
public:
    explicit ECSmtp(int code);

    int getErrorNum() const { return code; }
    // The code's text; "" for 0 and "Undefined error id" for a code without a text.
    std::string errorText() const { return errorText(code); }
    static std::string errorText(int code);

    const char *what() const noexcept override { return text.c_str(); }

private:
    int code;
    std::string text;
};
