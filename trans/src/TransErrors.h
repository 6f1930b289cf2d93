#pragma once
// Exception types of the protocol library. Misuse is also signalled by plain
// C texts (throw "Protocol not supported"), which callers catch as const char*.
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace trans {

// A message could not be parsed or read. rawData is filled by the receiving
// transport with the hexadecimal text of the batch data.
class CQVLMessageParserException : public std::runtime_error {
public:
    explicit CQVLMessageParserException(const std::string& text) : std::runtime_error(text) {}
    CQVLMessageParserException(const CQVLMessageParserException&) = default;
    CQVLMessageParserException& operator=(const CQVLMessageParserException&) = default;

    void setRawData(const std::string& hex) { rawData = hex; }
    std::string rawData;
};

// std::bad_cast carrying a text ("Value 70000 (unsigned int) could not be cast
// to type unsigned short").
class BadCastError : public std::bad_cast {
public:
    explicit BadCastError(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// std::exception carrying a text.
class TransException : public std::exception {
public:
    explicit TransException(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

[[noreturn]] void throwCastErrorInt(long long value, const char* sourceType, const char* targetType);
[[noreturn]] void throwCastErrorUInt(unsigned long long value, const char* sourceType, const char* targetType);
[[noreturn]] void throwCastErrorSize(unsigned long long value, const char* sourceType, const char* targetType);

// The text of an exception caught as `...`: what() of a std::exception, the
// text of a thrown C text, else empty with `known` false.
std::string currentExceptionText(bool* known = nullptr);

}  // namespace trans
