// Reads single values out of the small XML documents S3 answers with
// (errors, initiation, completion, bucket location), with expat. Elements are
// found by their path from the root, by local name (namespaces and
// attributes are ignored); the text is decoded as XML defines it (entities,
// character references, CDATA, the declared encoding, output in UTF-8).
//
//   s3::XmlValue("<Error><Code>NoSuchUpload</Code></Error>", "Error/Code")  // "NoSuchUpload"
//
// A document that is not well-formed XML up to the end of the element asked
// for yields nothing.
//
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace s3 {

// Text of the first element at `path` ("Root/Child/...", local names from
// the root element; empty text for <name/>), including the text of elements
// nested in it; nullopt when there is none.
std::optional<std::string> XmlValue(std::string_view doc, std::string_view path);

// Local name of the document's root element; empty when the text does not
// start like XML.
std::string XmlRootName(std::string_view doc);

}  // namespace s3
