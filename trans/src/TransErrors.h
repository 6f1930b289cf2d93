#pragma once
// How the protocol library fails.
//
// Request operations report by their int result (0 done, 2 failed, 1 what
// the command names) and catch what their command says they catch, as
// std::exception: the text is kept (CQVLCommClass::lastFailure) and logged
// where the operation takes a log sink. What
// leaves an operation is one of four exception types, all derived from
// std::exception, so `catch (const std::exception& e)` sees every one with
// its text in e.what():
//   CQVLMessageParserException  a message read past its end or malformed
//   BadCastError                a value too large for its field (std::bad_cast)
//   std::out_of_range           the search-result cursor past its list
//   TransException              every other failure, with its fixed text
//                               ("Protocol not supported", "Trying to work on
//                               a broken connection", ...)
// Nothing throws a bare C text. Resource exhaustion (std::bad_alloc) passes
// through unchanged.
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace trans {

// The texts callers compare against.
inline constexpr char kProtocolNotSupported[] = "Protocol not supported";
inline constexpr char kBrokenConnection[] = "Trying to work on a broken connection";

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

// Every other failure of the library: misuse, a refused request version, a
// connection in the wrong state, bad arguments. what() is the fixed text.
class TransException : public std::runtime_error {
public:
    explicit TransException(const std::string& text) : std::runtime_error(text) {}
    explicit TransException(const char* text) : std::runtime_error(text) {}
};

[[noreturn]] void throwCastErrorInt(long long value, const char* sourceType, const char* targetType);
[[noreturn]] void throwCastErrorUInt(unsigned long long value, const char* sourceType, const char* targetType);
[[noreturn]] void throwCastErrorSize(unsigned long long value, const char* sourceType, const char* targetType);

}  // namespace trans
