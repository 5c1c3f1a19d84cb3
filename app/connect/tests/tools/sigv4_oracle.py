# Signs requests with botocore's S3 signer, as an independent oracle for the kit's signer.
# Input: a JSON file of cases (url, method, payload hex, key id, secret, region, amz date);
# output: one Authorization header per line, in order.
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


class FixedClock(datetime.datetime):
    fixed = None

    @classmethod
    def utcnow(cls):
        return cls.fixed


botocore.auth.datetime.datetime = FixedClock

with open(sys.argv[1], encoding="utf-8") as f:
    cases = json.load(f)
for case in cases:
    FixedClock.fixed = FixedClock.strptime(case["date"], "%Y%m%dT%H%M%SZ")
    request = AWSRequest(method=case["method"], url=case["url"],
                         data=bytes.fromhex(case["payload"]), headers={})
    signer = botocore.auth.S3SigV4Auth(Credentials(case["key"], case["secret"]), "s3",
                                       case["region"])
    signer.add_auth(request)
    print(request.headers["Authorization"])
