// S3 error answers turned into base::Error values, and the retry rule.
//
// The error's reason() is the S3 code ("NoSuchUpload"); its text is the
// store's Message or, when that is empty, "<Code> (HTTP <status>)".
//
// Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace s3 {

// The error of an answer with status `status` and XML body `body`; for a
// body without a Code, the code is derived from the status.
base::Error ErrorFromResponse(long status, std::string_view body);

// Whether an answer with this status and S3 code may succeed when sent
// again: 5xx, 429 and the throttling and timeout codes.
bool RetryableAnswer(long status, std::string_view code);

}  // namespace s3
