// The bucket write probe against a real S3 server that verifies signatures (@20minutes/s3rver on
// 127.0.0.1), with awscli as an independent client of the same bucket.
#include <gtest/gtest.h>

#include "app/connect/s3_probe.hpp"
#include "app/connect/tests/shell_command.hpp"
#include "tests/support/s3rver_process.hpp"

namespace ConnectKit {
namespace {

constexpr const char* kKeyID = "CONNECTPROBEKEY";
constexpr const char* kSecret = "probe/secret+Key0123456789";
constexpr const char* kBucket = "connect-probe";

// One server and one bucket serve the whole suite, so each test must leave the bucket empty for
// the others.
class ProbeS3rver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_.start(kBucket, kKeyID, kSecret);
        // awscli reads the keys from the environment, never from its command line.
        setenv("AWS_ACCESS_KEY_ID", kKeyID, 1);
        // The last argument replaces any value already set, so a developer's own keys do not reach
        // the test server.
        setenv("AWS_SECRET_ACCESS_KEY", kSecret, 1);
        setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
        // Keeps awscli from asking the EC2 metadata service for settings.
        setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    }
    static void TearDownTestSuite() { server_.stop(); }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a server that did not
        // start is reported here and not as a string of failed requests.
        ASSERT_GT(server_.port(), 0) << "scripts/s3rver-start printed no port (scripts/setup?)";
        // A static call: the state it clears is not tied to one probe object and would otherwise
        // carry over from the test before.
        S3Probe::resetFlight();
    }

    // The arguments go to a shell as they are, so callers do their own quoting. An empty result
    // means that the command failed.
    static std::optional<std::string> aws(const std::string& args) {
        return test::shellCommand("/usr/bin/aws --endpoint-url " + server_.endpoint() + " s3api " +
                                  args + " 2>/dev/null");
    }
    // In text output awscli prints None for an empty listing, so that word is dropped. Names are
    // split at white space, which the keys used here do not contain, and are sorted for
    // comparison.
    static std::vector<std::string> keys() {
        const auto out = aws(std::string("list-objects-v2 --bucket ") + kBucket +
                             " --query 'Contents[].Key' --output text");
        std::vector<std::string> found;
        std::istringstream words(out.value_or(""));
        for (std::string w; words >> w;)
            if (w != "None") found.push_back(w);
        std::sort(found.begin(), found.end());
        return found;
    }
    S3Probe::Target target() const {
        return {server_.endpoint(), kBucket, kKeyID, kSecret, std::nullopt};
    }

    static inline brantel_test::S3rverProcess server_;
    Http http_;
    S3Probe probe_{http_};
};

TEST_F(ProbeS3rver, GoodKeysWriteReadAndDelete) {
    const auto r = probe_.run(target());
    ASSERT_TRUE(r.ok()) << int(r.error().kind) << " " << r.error().text;
    EXPECT_TRUE(r.value().ok);
    EXPECT_TRUE(r.value().probeKeyDeleted);
    EXPECT_EQ(r.value().roundTripHash.size(), 64u);
    // awscli confirms the deletion that the probe itself reported.
    EXPECT_TRUE(keys().empty());

    // The endpoint as a person might paste it.
    S3Probe::Target padded = target();
    // White space at both ends and the closing slash have to be removed before the address is
    // used.
    padded.endpoint = " \t" + server_.endpoint() + "/\n";
    padded.region = "eu-west-3";
    EXPECT_TRUE(probe_.run(padded).ok());
}

TEST_F(ProbeS3rver, SweepDeletesOnlyProbeObjects) {
    // Listed in sorted order, because the swept keys are sorted before the comparison.
    const std::vector<std::string> leftovers = {
        ".brantel-connect-probe-1", ".brantel-connect-probe-2", ".brantel-connect-probe-3"};
    const std::string body =
        std::string(BRANTEL_SOURCE_DIR) + "/app/connect/tests/data/iam-policy-tm-backups.json";
    for (const auto& key : leftovers)
        ASSERT_TRUE(aws(std::string("put-object --bucket ") + kBucket + " --key " + key +
                        " --body " + body));
    ASSERT_TRUE(aws(std::string("put-object --bucket ") + kBucket +
                    " --key photos/keep.jpg --body " + body));
    auto swept = probe_.sweep(target());
    std::sort(swept.begin(), swept.end());
    EXPECT_EQ(swept, leftovers);
    EXPECT_EQ(keys(), std::vector<std::string>{"photos/keep.jpg"});
    // The sweep rightly left this object, so the test removes it to hand back an empty bucket.
    ASSERT_TRUE(aws(std::string("delete-object --bucket ") + kBucket + " --key photos/keep.jpg"));
}

TEST_F(ProbeS3rver, RefusedKeysAndAMissingBucket) {
    S3Probe::Target wrongSecret = target();
    wrongSecret.secretAccessKey = "not-the-secret";
    // A wrong secret and an unknown key id give the same failure, so the caller cannot tell which
    // half of the pair was wrong. A missing bucket is reported as forbidden, not as a failure of
    // its own.
    EXPECT_EQ(probe_.run(wrongSecret).error(), S3Probe::Failure::auth());
    S3Probe::Target unknownKey = target();
    unknownKey.accessKeyID = "NOSUCHKEY";
    EXPECT_EQ(probe_.run(unknownKey).error(), S3Probe::Failure::auth());
    S3Probe::Target missing = target();
    missing.bucket = "no-such-bucket";
    EXPECT_EQ(probe_.run(missing).error(), S3Probe::Failure::forbidden());
    EXPECT_TRUE(keys().empty());
}

}  // namespace
}  // namespace ConnectKit
