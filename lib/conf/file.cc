#include "lib/conf/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/os_error.h"

namespace conf {

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErrorText("open", path, errno));
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::PathErrorText("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

base::Result<Map> FileSource::Read() const {
  auto data = ReadFile(path_);
  if (!data) return std::unexpected(data.error());
  return parser_->Unmarshal(*data);
}

}  // namespace conf
