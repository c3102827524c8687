// Text encodings of the S3 protocol: URI percent-encoding (paths, query
// strings, the signature's canonical forms), the X-Amz-Tagging header value,
// XML character escaping and the ETag of a completed multipart upload.
//
//   s3::UriEncode("a b/c", /*keep_slash=*/true)   // "a%20b/c"
//   s3::EncodeTags({{"k", "v 1"}})                // "k=v%201"
//
// Pure functions, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace s3 {

// Every byte outside A-Z, a-z, 0-9 and "-._~" as "%XX" (upper-case hex);
// with keep_slash, "/" stays as it is (object key paths).
std::string UriEncode(std::string_view s, bool keep_slash = false);

// The X-Amz-Tagging value: keys in ascending byte order, "key=value" pairs
// joined by "&", keys and values UriEncode'd. Empty for no tags.
std::string EncodeTags(const std::map<std::string, std::string>& tags);

// Escapes &, <, >, " and ' for XML text and attribute values.
std::string XmlEscape(std::string_view s);

// The ETag a store gives the object a multipart upload of these parts (in
// part order) completed: the MD5 of the parts' binary MD5s, in hex, then
// "-" and the count. Empty when a part's ETag is not an MD5 in hex (an
// encrypted part's, say): the object's ETag then tells nothing.
std::string MultipartETag(const std::vector<std::string>& part_etags);

}  // namespace s3
