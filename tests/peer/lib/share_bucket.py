"""What the share, the bucket and the usage counter hold, for peer scripts that check they agree:
the share's files on disk (every file of the share is a file in the data root, its local copy
emptied after its commit but of its full size), the bucket's objects under the machine's prefix
(read with botocore, not the daemon's own client), and the daemon's usage counter (its control
interface). Run with /usr/bin/python3."""
import json
import os
import urllib.request

import botocore.session
from botocore.config import Config

SIDECARS = ".brantel:streams"
# What a peer script found wrong, each said as it is found (`check`); the script fails at its end
# when any was.
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


class Bucket:
    def __init__(self, port, access, secret, prefix, bucket="brantel-test"):
        self.bucket, self.prefix = bucket, prefix
        self.client = botocore.session.get_session().create_client(
            "s3", endpoint_url="http://127.0.0.1:%d" % port, region_name="auto",
            aws_access_key_id=access, aws_secret_access_key=secret,
            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                          read_timeout=float(os.environ.get("PEER_WAIT_SECONDS", "180")),
                          connect_timeout=5))

    def objects(self):
        """{share name: size} of every object under the prefix but the usage object."""
        out, token = {}, None
        while True:
            args = {"Bucket": self.bucket, "Prefix": self.prefix + "/"}
            if token:
                args["ContinuationToken"] = token
            page = self.client.list_objects_v2(**args)
            for o in page.get("Contents", []):
                name = o["Key"][len(self.prefix) + 1:]
                if name != "_usage":
                    out[name] = o["Size"]
            if not page.get("IsTruncated"):
                return out
            token = page["NextContinuationToken"]

    def body(self, name):
        return self.client.get_object(Bucket=self.bucket, Key=self.prefix + "/" + name)["Body"].read()


def share_files(folder):
    """{share name: size} of every file of the share on disk."""
    out = {}
    for top, dirs, files in os.walk(folder):
        if SIDECARS in dirs:
            dirs.remove(SIDECARS)
        for f in files:
            path = os.path.join(top, f)
            out[os.path.relpath(path, folder).replace(os.sep, "/")] = os.lstat(path).st_size
    return out


def used_bytes(control_port, token):
    request = urllib.request.Request("http://127.0.0.1:%d/destinations" % control_port,
                                     headers={"X-Brantel-Token": token})
    with urllib.request.urlopen(request, timeout=10) as answer:
        document = json.load(answer)
    return document[0]["used_bytes"]


def disagreement(folder, bucket, used=None):
    """What keeps the share, the bucket and the usage counter from agreeing; empty when they do."""
    files, objects = share_files(folder), bucket.objects()
    out = []
    for name in sorted(set(files) | set(objects)):
        if name not in objects:
            out.append("%s: in the share (%d bytes), not in the bucket" % (name, files[name]))
        elif name not in files:
            out.append("%s: in the bucket (%d bytes), not in the share" % (name, objects[name]))
        elif files[name] != objects[name]:
            out.append("%s: %d bytes in the share, %d in the bucket" % (name, files[name], objects[name]))
    if used is not None and used != sum(objects.values()):
        out.append("the usage counter says %d bytes, the bucket holds %d" % (used, sum(objects.values())))
    return out
