// The status page's files as the build embedded them (embed.cmake writes
// their definitions from index.html, page.css and page.js beside this
// header). Each returns the file's bytes, which live as long as the process.
#pragma once

#include <string_view>

namespace wukd::apiserver::statuspage_assets {

std::string_view IndexHtml();
std::string_view PageCss();
std::string_view PageJs();

}  // namespace wukd::apiserver::statuspage_assets
