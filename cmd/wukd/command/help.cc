#include "cmd/wukd/command/help.h"

namespace wukd::command {

std::string_view HelpFooter() {
  return R"(wukd uploads local files into the object storage of records on the data
platform for clients on this machine (wukctl, the status page at its
address). It serves native gRPC and gRPC-Web on one TCP port until a signal
stops it, and takes no options besides --help: the environment and the files
below configure it.

Environment:
  WUKD_ADDRESS              where the API listens, tcp://HOST:PORT (the systemd
                            unit sets tcp://127.0.0.1:8091)
  WUKD_ALLOWED_HOSTS        host names the API answers to besides IP literals,
                            localhost and the host of WUKD_ADDRESS, separated
                            by commas (wukd.lan, box.local)
  WUKD_PLATFORM_ENDPOINT    base URL of the data platform's API
  WUKD_PLATFORM_ACCESSTOKEN
                            the platform access token, used when the user
                            configuration (~/.wuk/config.yaml) has none
  WUKD_STORAGE_ENDPOINT     storage endpoint of the daemon's configuration
                            (uploads take theirs from the platform)
  WUKD_STORAGE_REGION       storage region of the daemon's configuration
  WUKD_STORAGE_ACCESSKEYID  storage access key id of the daemon's configuration
  WUKD_STORAGE_ACCESSKEYSECRET
                            storage access key secret of the daemon's
                            configuration
  WUKD_MAX_UPLOADS          uploads transferring at once, 1 to 64 (default 4);
                            the others wait their turn in TRANSMITTING at 0%
  WUKD_UPLOAD_RATE_LIMIT    bytes a second on the wire for all uploads
                            together: a number with an optional K, M, G
                            (1000-based) or KiB, MiB, GiB (1024-based), such
                            as 20MiB; unset or 0: no limit
  WUKD_RECORD_RETENTION     how long the records of an ended upload stay listed:
                            a whole number with d, h, m or s (90d, 36h); unset
                            or blank: 30d. Older ones are dropped at start and
                            then daily; those of an upload that runs, that the
                            next start resumes or that left a multipart upload
                            open at the store are kept
  WUK_DEBUG                 true or 1 turns on debug lines in the log
  SSL_CERT_FILE             a PEM bundle of the CAs trusted for TLS (platform
                            and object store), instead of the system's
                            /etc/ssl/certs/ca-certificates.crt
  SSL_CERT_DIR              hashed directories of trusted CAs, separated by
                            colons, instead of the system's /etc/ssl/certs

An empty or blank WUKD_ALLOWED_HOSTS, WUKD_MAX_UPLOADS or
WUKD_UPLOAD_RATE_LIMIT counts as unset; a value that does not parse stops wukd
at start.

Files:
  ~/.wuk/config.yaml        the user tool's configuration, read for the
                            platform access token (platform.accessToken);
                            WUK_ variables such as WUK_PLATFORM_ACCESSTOKEN
                            override its settings; written empty (mode 0600)
                            when missing
  ~/.wuk/logs/wuk.log       the log, with rotated backups beside it; standard
                            output repeats its lines
  ~/.wuk/db/uploader.db     the upload-state store (LevelDB), from which
                            uploads a stop cut off continue at the next start
  ~/.config/wukd/env        NAME=value lines the systemd user unit adds to the
                            environment; it holds the access token, so keep it
                            readable by you alone

~ is the home directory of the account wukd runs as, from the user database
(not $HOME).

Signals:
  SIGINT, SIGTERM, SIGHUP   stop the daemon: the server shuts down, running
                            uploads stop (they continue at the next start),
                            and wukd exits (SIGHUP: the terminal of a
                            foreground wukd closed)
  SIGUSR1, SIGUSR2, SIGQUIT ignored
)";
}

}  // namespace wukd::command
