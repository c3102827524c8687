"""A TLS-terminating forwarder between the daemon and the test gateway that
keeps every byte the daemon sent, so a test can read the SigV4 signatures and
the session token off the wire. Its server certificate is issued by the
gateway's own test CA (whose key the gateway's start script leaves in
S3GW_DIR/tls), so the daemon trusts it through the same SSL_CERT_FILE.

    with RecordingProxy(gw_dir, "127.0.0.1:PORT") as p:
        ... point the storage endpoint at p.endpoint ...
        sent = p.sent()      # bytes the client sent, all connections joined
"""

import os
import socket
import ssl
import subprocess
import tempfile
import threading


class RecordingProxy:
    def __init__(self, gw_dir, upstream, ca_file):
        self.upstream_host, port = upstream.rsplit(":", 1)
        self.upstream_port = int(port)
        self.dir = tempfile.mkdtemp(prefix="e2e-proxy-")
        key = os.path.join(self.dir, "key.pem")
        csr = os.path.join(self.dir, "req.csr")
        cert = os.path.join(self.dir, "cert.pem")
        ext = os.path.join(self.dir, "ext.cnf")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                    "subjectAltName=IP:127.0.0.1\n")
        tls = os.path.join(gw_dir, "tls")
        subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                        "-keyout", key, "-out", csr], check=True, capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(tls, "ca.pem"),
                        "-CAkey", os.path.join(tls, "ca.key"), "-CAcreateserial", "-CAserial",
                        os.path.join(self.dir, "ca.srl"), "-days", "1", "-extfile", ext,
                        "-out", cert], check=True, capture_output=True)
        self.server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_ctx.load_cert_chain(cert, key)
        self.client_ctx = ssl.create_default_context(cafile=ca_file)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.endpoint = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self._lock = threading.Lock()
        self._sent = []
        self._closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._closing:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            down = self.server_ctx.wrap_socket(conn, server_side=True)
            raw = socket.create_connection((self.upstream_host, self.upstream_port))
            up = self.client_ctx.wrap_socket(raw, server_hostname=self.upstream_host)
        except (OSError, ssl.SSLError):
            conn.close()
            return
        with self._lock:
            buf = bytearray()
            self._sent.append(buf)

        def back():
            try:
                while True:
                    data = up.recv(65536)
                    if not data:
                        break
                    down.sendall(data)
            except (OSError, ssl.SSLError):
                pass
            finally:
                for s in (down, up):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        t = threading.Thread(target=back, daemon=True)
        t.start()
        try:
            while True:
                data = down.recv(65536)
                if not data:
                    break
                with self._lock:
                    buf += data
                up.sendall(data)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                up.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            t.join(timeout=30)
            down.close()
            up.close()

    def sent(self):
        with self._lock:
            return b"".join(bytes(b) for b in self._sent)

    def close(self):
        self._closing = True
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
