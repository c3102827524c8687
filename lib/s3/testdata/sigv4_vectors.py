#!/usr/bin/env python3
"""Prints SigV4 test vectors computed by botocore (an independent signer).

The cases here and in sigv4_test.cc must match; run this script and paste
its output into the test's expectation table when a case changes.
"""
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

AMZ_DATE = "20240102T030405Z"

CASES = [
    dict(
        name="put_with_token_and_tags",
        method="PUT",
        url="https://127.0.0.1:7480/bucket/dir/key%20with%20space.txt",
        headers=[("Host", "127.0.0.1:7480"),
                 ("X-Amz-Date", AMZ_DATE),
                 ("X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"),
                 ("X-Amz-Security-Token", "FwoGZXIvYXdzEJr//////////session+token="),
                 ("Content-Type", "text/plain"),
                 ("X-Amz-Tagging", "X-WUK-FILENAME=a%2Fb%20c&x-wuk-user-id=42")],
        key_id="AKIDEXAMPLE", secret="wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
        region="us-east-1"),
    dict(
        name="get_location",
        method="GET",
        url="https://s3.amazonaws.com/my-bucket?location",
        headers=[("Host", "s3.amazonaws.com"),
                 ("X-Amz-Date", AMZ_DATE),
                 ("X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD")],
        key_id="AKIAIOSFODNN7EXAMPLE", secret="secret",
        region="us-east-1"),
    dict(
        name="upload_part_query_and_utf8_key",
        method="PUT",
        url="https://bucket.s3.eu-west-1.amazonaws.com/%C3%A9t%C3%A9/%2B1.bin"
            "?partNumber=3&uploadId=2~a%2Fb%2Bc%3D",
        headers=[("Host", "bucket.s3.eu-west-1.amazonaws.com"),
                 ("X-Amz-Date", AMZ_DATE),
                 ("X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"),
                 ("x-amz-server-side-encryption", "  AES256  ")],
        key_id="AKIAIOSFODNN7EXAMPLE", secret="wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
        region="eu-west-1"),
]


def main():
    for c in CASES:
        req = AWSRequest(method=c["method"], url=c["url"], headers=dict(c["headers"]))
        req.context["timestamp"] = AMZ_DATE
        auth = S3SigV4Auth(Credentials(c["key_id"], c["secret"]), "s3", c["region"])
        creq = auth.canonical_request(req)
        sts = auth.string_to_sign(req, creq)
        sig = auth.signature(sts, req)
        print(f"// {c['name']}")
        print(f"canonical_request: {creq!r}")
        print(f"string_to_sign: {sts!r}")
        print(f"signature: {sig}")


if __name__ == "__main__":
    main()
