// Error classes of the platform and the codecs. Every failure is an exception
// that carries the text shown to the user; the class tells what kind of
// failure it was, so a caller can react to a kind without parsing the text.
#pragma once

#include <stdexcept>
#include <string>

namespace velmaro {

// Base of every error the program raises itself.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

// A picture file that is malformed, truncated, too large or of an unknown kind.
class EInvalidGraphic : public Exception { using Exception::Exception; };
// An operation a graphic refuses: GIF data that cannot be read or written.
class EInvalidGraphicOperation : public Exception { using Exception::Exception; };
// A colour scheme or depth that has no converter.
class EColorConversionError : public Exception { using Exception::Exception; };
// Compressed data that cannot be decoded or encoded.
class EGraphicCompression : public Exception { using Exception::Exception; };
// PNG chunk and stream failures.
class EPngError : public Exception { using Exception::Exception; };
// A text that should hold an integer does not.
class EConvertError : public Exception { using Exception::Exception; };
// Input/output failure of a record file (the settings file).
class EInOutError : public Exception { using Exception::Exception; };
// Out of memory, or a bitmap too large to allocate.
class EOutOfResources : public Exception { using Exception::Exception; };

// File and stream errors; the open and create errors carry the file name and
// the system's reason.
class EStreamError : public Exception { using Exception::Exception; };
class EFOpenError : public EStreamError { using EStreamError::EStreamError; };
class EFCreateError : public EStreamError { using EStreamError::EStreamError; };
class EReadError : public EStreamError { using EStreamError::EStreamError; };
class EWriteError : public EStreamError { using EStreamError::EStreamError; };

// The documented texts, each beside the class that carries it. Readers raise
// them through the helpers below, one per cause, so that no text is typed
// twice.
//
// EInvalidGraphic: a file that is not what its reader expects (the format's
// label in place of %s), a feature the reader does not handle (the feature,
// then the label), a colour layout without a converter.
inline constexpr const char* gesInvalidImage = "Cannot load image. Invalid or unexpected %s image format.";
inline constexpr const char* gesUnsupportedFeature = "Cannot load image. %s not supported for %s files.";
inline constexpr const char* gesInvalidColorFormat = "Invalid color format in %s file.";
inline constexpr const char* gesCompressionScheme = "The compression scheme is";
// EOutOfResources: memory that cannot be had, or a size no buffer can hold.
inline constexpr const char* kOutOfResources = "Out of system resources";
// EReadError / EWriteError: a stream that ends before the bytes asked for, or
// refuses bytes written (the write error may carry the system's reason after
// ". ").
inline constexpr const char* kStreamReadError = "Stream read error";
inline constexpr const char* kStreamWriteError = "Stream write error";

// Malformed: EInvalidGraphic with gesInvalidImage for the format label.
[[noreturn]] void RaiseMalformed(const std::string& format);
// Unsupported: EInvalidGraphic with gesUnsupportedFeature, e.g.
// RaiseUnsupported(gesCompressionScheme, "TIF/TIFF").
[[noreturn]] void RaiseUnsupported(const std::string& feature, const std::string& format);
// Ended early: EReadError "Stream read error".
[[noreturn]] void RaiseEndedEarly();
// EOutOfResources "Out of system resources".
[[noreturn]] void RaiseOutOfResources();

// printf-style formatting of a message with one or more %s / %d fields.
std::string Format(const char* pattern, const std::string& a);
std::string Format(const char* pattern, const std::string& a, const std::string& b);

// Text of errno value `err` as the system gives it.
std::string SystemMessage(int err);

}  // namespace velmaro
