// Every text value of a JSON document (RFC 8259), in document order, without building the
// document: member names are not visited. The whole input is validated as a strict parser
// would (UTF-8 inside texts, escapes and surrogate pairs, number syntax and range, nothing
// after the value), so an input is either accepted with all its texts or refused with an
// error naming the byte offset. Nesting depth is limited only by memory.
#pragma once

#include <functional>
#include <string_view>

#include "util/error.hpp"

namespace vlm {

// `visit` gets each decoded text; the view lives only during the call.
Result<> forEachJsonText(std::string_view document, const std::function<void(std::string_view)>& visit);

}  // namespace vlm
