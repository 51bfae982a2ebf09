// The process-wide compiled text patterns (RE2 syntax), compiled once at start.
#pragma once

#include <re2/re2.h>

namespace vlm::patterns {

// Terminal colour sequences in the core's log.
const RE2& ansiColor();
// Names and text values allowed into the event trace.
const RE2& traceToken();
// Redaction, applied by scrubLog in this order: bearer, secretField, link, uuid, email.
const RE2& bearer();
const RE2& secretField();
const RE2& link();
const RE2& uuid();
const RE2& email();

// Compiles all of them now, so the first user never pays for it.
void compileAll();

}  // namespace vlm::patterns
