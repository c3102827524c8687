#!/usr/bin/env python3
"""An independent S3 client (boto3) for the gateway tests.

  s3check.py ENV_FILE mb BUCKET
  s3check.py ENV_FILE head BUCKET KEY      -> JSON {content_type, size, etag, tags}
  s3check.py ENV_FILE get BUCKET KEY FILE
  s3check.py ENV_FILE uploads BUCKET       -> JSON list of open multipart upload ids
"""
import json
import sys

import boto3
from botocore.config import Config


def client(env_file):
    env = {}
    with open(env_file) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            env[k] = v
    cfg = Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1})
    try:  # newer botocore adds checksums the gateway does not know
        cfg = cfg.merge(Config(request_checksum_calculation="when_required",
                               response_checksum_validation="when_required"))
    except TypeError:
        pass
    return boto3.client("s3", endpoint_url="https://" + env["S3GW_ENDPOINT"],
                        aws_access_key_id=env["S3GW_ACCESS_KEY"],
                        aws_secret_access_key=env["S3GW_SECRET_KEY"],
                        region_name="us-east-1", verify=env["S3GW_CA_FILE"], config=cfg)


def main():
    s3 = client(sys.argv[1])
    cmd, args = sys.argv[2], sys.argv[3:]
    if cmd == "mb":
        s3.create_bucket(Bucket=args[0])
    elif cmd == "head":
        h = s3.head_object(Bucket=args[0], Key=args[1])
        t = s3.get_object_tagging(Bucket=args[0], Key=args[1])
        print(json.dumps({"content_type": h.get("ContentType", ""),
                          "size": h["ContentLength"], "etag": h["ETag"],
                          "tags": {x["Key"]: x["Value"] for x in t["TagSet"]}}))
    elif cmd == "get":
        s3.download_file(args[0], args[1], args[2])
    elif cmd == "uploads":
        r = s3.list_multipart_uploads(Bucket=args[0])
        print(json.dumps([u["UploadId"] for u in r.get("Uploads", [])]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
