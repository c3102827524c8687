"""Pieces the upload list's tests and benchmark share: a store filled with
ended uploads by records_gen (the daemon's key format), a default grpcio
client of UploadService (Debian's python3-grpcio, message classes built from
the schema's descriptor set), and the daemon's memory from /proc.

Environment: RECORDS_GEN (the built tools/records_gen), DESCRIPTOR_SET (the
descriptor set of upload.proto with its imports).
"""

import os
import subprocess
import threading
import time

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

SERVICE = "/veltora.wukd.v1alpha1.services.UploadService/"


def _messages():
    fds = descriptor_pb2.FileDescriptorSet()
    with open(os.environ["DESCRIPTOR_SET"], "rb") as f:
        fds.ParseFromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for file in fds.file:
        pool.Add(file)
    factory = message_factory.MessageFactory(pool)
    get = lambda name: factory.GetPrototype(
        pool.FindMessageTypeByName("veltora.wukd.v1alpha1.services." + name))
    return get("ListUploadsRequest"), get("ListUploadsResponse")


ListUploadsRequest, ListUploadsResponse = _messages()


def store_dir(daemon):
    """Where the daemon of the harness finds its store."""
    return os.path.join(daemon.home, ".wuk", "db", "uploader.db")


def generate(daemon, count, *options):
    """`count` ended uploads in the daemon's store, before it starts."""
    path = store_dir(daemon)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run([os.environ["RECORDS_GEN"], path, str(count)] + [str(o) for o in options],
                   check=True, timeout=600)


class Client:
    """A grpcio channel with grpcio's defaults (4 MiB per message received),
    or with that limit raised to `max_receive` bytes."""

    def __init__(self, address, max_receive=None):
        options = [("grpc.max_receive_message_length", max_receive)] if max_receive else []
        self.channel = grpc.insecure_channel(address, options=options)
        self.list = self.channel.unary_unary(
            SERVICE + "ListUploads", request_serializer=ListUploadsRequest.SerializeToString,
            response_deserializer=ListUploadsResponse.FromString)
        self.sizes = []  # encoded size of each answer

    def page(self, timeout=60, **request):
        answer = self.list(ListUploadsRequest(**request), timeout=timeout)
        self.sizes.append(answer.ByteSize())
        return answer

    def walk(self, page_size=0, files=()):
        """Every page, one after another: the uploads and the page count."""
        uploads, pages, token = [], 0, ""
        while True:
            answer = self.page(page_size=page_size, page_token=token, files=list(files))
            uploads.extend(answer.uploads)
            pages += 1
            token = answer.next_page_token
            if not token:
                return uploads, pages

    def close(self):
        self.channel.close()


def rss_kib(pid):
    """The process's resident set now and its peak (VmRSS, VmHWM), in KiB."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0])
    return fields["VmRSS"], fields["VmHWM"]


class RssSampler:
    """The highest VmRSS seen while it runs, sampled every 5 ms (VmHWM of a
    daemon that has run before holds its old peak)."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, rss_kib(self.pid)[0])
            except (OSError, KeyError):
                return
            time.sleep(0.005)

    def stop(self):
        self._stop.set()
        self.thread.join()
        return self.peak


def concurrently(n, work):
    """Runs work(i) on n threads at once; the results, or the first error."""
    results, errors = [None] * n, []
    start = threading.Barrier(n)

    def run(i):
        try:
            start.wait()
            results[i] = work(i)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results
