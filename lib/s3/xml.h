// Reads single values out of the small XML documents S3 answers with
// (errors, initiation, completion, bucket location). Not a general XML
// parser: it finds the first element with a given name, ignoring namespaces
// prefixes and attributes, and decodes the character entities of its text.
//
//   s3::XmlValue("<Error><Code>NoSuchUpload</Code></Error>", "Code")  // "NoSuchUpload"
//
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace s3 {

// Text of the first element named `name` (empty for <name/>); nullopt when
// there is none.
std::optional<std::string> XmlValue(std::string_view doc, std::string_view name);

// Name of the document's root element, after any XML declaration; empty
// when the text does not start like XML.
std::string XmlRootName(std::string_view doc);

}  // namespace s3
