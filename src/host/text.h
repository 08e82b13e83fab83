// The host's str and int as the stages see them, whichever host runs: on
// CPython 2.7 `str` is a byte string and `int` a machine int; on 3.x `str`
// is text (held here as its UTF-8 bytes) and `int` has any size.
#pragma once
#include <string>
#include <vector>

#include "host/ref.h"

namespace host {

// Exactly the host's str type (no subclass).
bool is_str(Borrowed object) noexcept;

// The bytes of a str: on 2.7 the string itself, on 3.x its UTF-8 encoding.
// Views are borrowed from the object. False when the text cannot be encoded
// (a lone surrogate); never raises.
bool str_view(Borrowed str, const char** data, Py_ssize_t* size) noexcept;
bool str_bytes(Borrowed str, std::string* bytes) noexcept;
// Exactly the host's str, as str_bytes gives it: false for any other object.
bool str_text(Borrowed object, std::string* bytes) noexcept;

// A new str of these bytes (3.x: UTF-8, strictly). Raises HostError.
Ref new_str(const char* data, std::size_t size);
// The same for bytes the caller knows to be ASCII (below 0x80), made
// without decoding; and a new list of such strs.
Ref new_ascii_str(const char* data, std::size_t size);
Ref new_ascii_str_list(const std::vector<std::string>& texts);

// An XML text as the host's ElementTree gives it: 2.7 gives a str when
// the text is ASCII and unicode otherwise; 3.x always a str. From UTF-8.
Ref element_text(const char* utf8, std::size_t size, bool ascii);

// A new byte string (2.7: str; 3.x: bytes). Raises HostError.
Ref new_bytes(const char* data, std::size_t size);

// The errno of an OSError (2.7: EnvironmentError) instance, else 0.
long os_error_number(Borrowed error) noexcept;

// Exactly the host's int type, with a value that fits a C long: *value.
bool small_int(Borrowed object, long* value) noexcept;

// A text of the table as pickle's dump sees it. A byte string is 2.7's str
// (*bytes views it, borrowed); code points are 2.7's unicode or 3.x's str.
// kOther for anything else, and for a 2.7 narrow build's unicode.
enum class TextForm { kOther, kByteString, kCodePoints };
TextForm text_form(Borrowed object) noexcept;
void byte_string_view(Borrowed byte_string, const char** data, Py_ssize_t* size) noexcept;
// The code points of a kCodePoints text into *code_points; false on failure
// (no exception left set).
bool code_points(Borrowed text, std::vector<unsigned int>* code_points) noexcept;

}  // namespace host
