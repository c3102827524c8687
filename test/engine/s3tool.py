#!/usr/bin/env python3
"""Independent S3 client for the engine tests (boto3), talking to the test
gateway. Connection settings come from S3GW_ENDPOINT, S3GW_ACCESS_KEY,
S3GW_SECRET_KEY and S3GW_CA_FILE.

    s3tool.py mkbucket BUCKET
    s3tool.py get BUCKET KEY       -> "sha256 <hex>", "size <n>", "tags k=v&..."; exit 2 when missing
    s3tool.py uploads BUCKET       -> one "upload <key> <id>" line per open multipart upload
    s3tool.py parts BUCKET KEY ID  -> one "part <n> <size>" line per stored part
    s3tool.py abort BUCKET KEY ID  -> aborts that multipart upload
    s3tool.py delete BUCKET KEY    -> deletes the object and has the gateway free its
                                      space at once (S3GW_DIR names the gateway's dir)
"""
import hashlib
import os
import subprocess
import sys
import urllib.parse

import boto3
import botocore.exceptions
from botocore.config import Config


def client():
    return boto3.client(
        "s3",
        endpoint_url="https://" + os.environ["S3GW_ENDPOINT"],
        aws_access_key_id=os.environ["S3GW_ACCESS_KEY"],
        aws_secret_access_key=os.environ["S3GW_SECRET_KEY"],
        region_name="us-east-1",
        verify=os.environ["S3GW_CA_FILE"],
        config=Config(s3={"addressing_style": "path"}, signature_version="s3v4"),
    )


def main():
    s3 = client()
    cmd, args = sys.argv[1], sys.argv[2:]
    try:
        if cmd == "mkbucket":
            s3.create_bucket(Bucket=args[0])
        elif cmd == "get":
            obj = s3.get_object(Bucket=args[0], Key=args[1])
            h = hashlib.sha256()
            size = 0
            for chunk in obj["Body"].iter_chunks(1 << 20):
                h.update(chunk)
                size += len(chunk)
            tags = s3.get_object_tagging(Bucket=args[0], Key=args[1]).get("TagSet", [])
            print("sha256", h.hexdigest())
            print("size", size)
            print("tags", urllib.parse.urlencode(sorted((t["Key"], t["Value"]) for t in tags)))
        elif cmd == "uploads":
            for u in s3.list_multipart_uploads(Bucket=args[0]).get("Uploads", []):
                print("upload", u["Key"], u["UploadId"])
        elif cmd == "parts":
            r = s3.list_parts(Bucket=args[0], Key=args[1], UploadId=args[2])
            for p in r.get("Parts", []):
                print("part", p["PartNumber"], p["Size"])
        elif cmd == "abort":
            s3.abort_multipart_upload(Bucket=args[0], Key=args[1], UploadId=args[2])
        elif cmd == "delete":
            s3.delete_object(Bucket=args[0], Key=args[1])
            # Deleted objects otherwise wait hours for the collector, in memory.
            subprocess.run(["radosgw-admin", "-c", os.path.join(os.environ["S3GW_DIR"], "ceph.conf"),
                            "gc", "process", "--include-all"], capture_output=True, timeout=600)
        else:
            sys.exit("unknown command " + cmd)
    except botocore.exceptions.ClientError as e:
        print("error", e.response.get("Error", {}).get("Code"), flush=True)
        sys.exit(2)


if __name__ == "__main__":
    main()
