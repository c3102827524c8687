// Decoding of a nested configuration map into a protobuf message.
//
// At each level a key names the field whose JSON name (lowerCamelCase, for
// instance accessToken for access_token) equals the key ignoring letter case;
// keys and sections that name no field are ignored. Values are converted to
// the field's type with weak typing:
//   text field      <- text; a boolean as "1"/"0"; a number in its shortest
//                      plain decimal form (8080, 1.5)
//   boolean field   <- a boolean; a number (non-zero is true); a text read
//                      like Go's strconv.ParseBool ("1", "t", "T", "TRUE",
//                      "true", "True", "0", "f", "F", "FALSE", "false",
//                      "False"), the empty text as false
//   integer field   <- an integral number in range; a boolean as 1/0; a text
//                      in decimal
//   floating field  <- a number; a boolean as 1/0; a text in decimal
//   enum field      <- a value's name or number
//   message field   <- a nested map, creating the message if it is absent
// A null leaves the field unchanged. Lists, repeated and map fields are not
// supported and fail. Every failing field is reported by its dotted path of
// field names in one error:
//
//   2 error(s) decoding:
//
//   * 'address' expected text, got a map
//   * 'platform.plaintext' cannot read the text as a boolean
//
// Values are never quoted in the error, since a field may hold a secret.
// Fields decoded before a failure keep their new values.
//
// Pure function of its arguments; safe from any thread for distinct messages.
#pragma once

#include <google/protobuf/message.h>

#include "lib/base/error.h"
#include "lib/conf/loader.h"

namespace conf {

base::Status Decode(const Map& map, google::protobuf::Message& message);

}  // namespace conf
