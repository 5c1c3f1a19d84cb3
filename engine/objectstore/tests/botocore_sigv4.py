"""Signs requests with botocore's S3 Signature Version 4 signer and prints one Authorization
value per request. Input on stdin (JSON): access, secret, date (20240229T235959Z) and requests,
each with method, url, body (text) and extra headers, and optionally its own region (else
"auto") and date. Run with /usr/bin/python3 (Debian's botocore)."""
import datetime
import json
import sys
from unittest import mock

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

spec = json.load(sys.stdin)
credentials = Credentials(spec["access"], spec["secret"])
with mock.patch("botocore.auth.datetime") as fake:
    fake.datetime.strptime = datetime.datetime.strptime
    for r in spec["requests"]:
        fake.datetime.utcnow.return_value = datetime.datetime.strptime(
            r.get("date", spec["date"]), "%Y%m%dT%H%M%SZ")
        signer = S3SigV4Auth(credentials, "s3", r.get("region", "auto"))
        req = AWSRequest(method=r["method"], url=r["url"], data=r["body"].encode(),
                         headers=dict(r["headers"]))
        # The signer hashes the body for plain HTTP; do the same over HTTPS.
        req.context["payload_signing_enabled"] = True
        req.context["client_config"] = mock.Mock(s3={"payload_signing_enabled": True})
        signer.add_auth(req)
        print(req.headers["Authorization"])
