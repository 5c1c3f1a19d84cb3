"""Reads objects back with botocore (the library behind the AWS command line), independently of
our client. Input on stdin (JSON): endpoint, bucket, access, secret and keys. Prints, per key,
the SHA-256 of the object's bytes and their count, or "missing". Also writes one object of its
own when "put" names a key and "put_text" its content. Run with /usr/bin/python3."""
import hashlib
import json
import sys

import botocore.session
from botocore.config import Config

spec = json.load(sys.stdin)
client = botocore.session.get_session().create_client(
    "s3",
    endpoint_url=spec["endpoint"],
    region_name="auto",
    aws_access_key_id=spec["access"],
    aws_secret_access_key=spec["secret"],
    config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}),
)
if spec.get("put"):
    client.put_object(Bucket=spec["bucket"], Key=spec["put"], Body=spec["put_text"].encode())
for key in spec.get("keys", []):
    try:
        body = client.get_object(Bucket=spec["bucket"], Key=key)["Body"].read()
        print(hashlib.sha256(body).hexdigest(), len(body))
    except client.exceptions.NoSuchKey:
        print("missing")
