/*
 * Reads a file once from start to end in chunks, feeds them to OpenSSL's SHA-256 and returns the
 * hex digest with the number of bytes read. The descriptor is closed by hand on each error return,
 * while the digest context frees itself.
 */
#include "cmd/wukctl/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/base/format.h"

namespace wukctl {

base::Result<FileDigest> Sha256File(const std::string& path,
                                    const std::function<void(int64_t, int64_t)>& on_progress) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Sprintf("open %s: %s", path, std::strerror(errno)));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno. The read failure below does the same.
    int err = errno;
    ::close(fd);
    return base::Fail(base::Sprintf("stat %s: %s", path, std::strerror(err)));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return base::Fail("cannot set up SHA-256");
  }
  std::vector<unsigned char> buf(1 << 20);
  int64_t done = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(base::Sprintf("read %s: %s", path, std::strerror(err)));
    }
    // Zero means end of file. An empty file gets here at once, so on_progress is not called for it
    // and the size is 0.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    done += n;
    // The total is the size at opening, whereas done counts real bytes; if the file grows
    // meanwhile, done can pass the total.
    if (on_progress) on_progress(done, st.st_size);
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* kHex = "0123456789abcdef";
  FileDigest out;
  out.size = done;
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first, then the low half: 0xba gives index 11, "b", then index 10,
    // "a".
    out.sha256_hex += kHex[md[i] >> 4];
    out.sha256_hex += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace wukctl
