// A list of HTTP header fields: names compared without regard to ASCII
// letter case, fields kept in the order they were added, repeated names
// allowed. The one header list of the HTTP server, its handlers and the
// gRPC-Web client.
//
//   http::Headers h{{"Content-Type", "application/grpc"}};
//   h.Add("grpc-status", "0");
//   if (auto v = h.Get("content-type")) ...
//
// A plain value: not safe for concurrent writes, safe for concurrent reads.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Header {
  std::string name;  // as received or added; HTTP/2 names are lower case
  std::string value;
};

class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> fields) : list_(fields) {}

  void Add(std::string name, std::string value) {
    list_.push_back({std::move(name), std::move(value)});
  }
  // Replaces every header of that name by one, in the place of the first.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // The first value of the name, if present.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  const std::vector<Header>& list() const { return list_; }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<Header> list_;
};

}  // namespace http
