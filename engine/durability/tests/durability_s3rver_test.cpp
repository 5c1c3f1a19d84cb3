// Band durability through the disk tree's file operations, against a real S3 server that checks
// signatures (@20minutes/s3rver via scripts/s3rver-start) and read back independently with
// botocore: parts go up before writes are answered, CLOSE commits and empties the local copy
// while sizes and reads stay true, truncation, overwrites and renames keep the bucket equal to
// the share, the budget, shutdown and recovery.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <barrier>
#include <thread>

#include "tests/support/s3rver_process.hpp"
#include "engine/durability/durability.hpp"
#include "engine/tests/gated_transport.hpp"
#include "engine/share/fs_ops.hpp"
#include "engine/objectstore/sigv4.hpp"
#include "engine/smb2/dir.hpp"
#include "engine/smb2/info.hpp"
#include "tests/support/temp_dir.hpp"
#include "engine/tests/test_support.hpp"
#include "engine/objectstore/transport.hpp"

using namespace brantel_engine;
using namespace brantel_engine::fs_ops;
using durability::AckRecord;
using durability::Bands;
using durability::BandStore;
namespace cr = smb2::create;
namespace fs = std::filesystem;
using brantel_test::TempDir;
using brantel_test::pattern;
using brantel_test::rename_buffer;

namespace {

constexpr const char* kAccess = "BRANTELDURABLEKEY";
constexpr const char* kSecret = "durable/secret+Key0123456789";
constexpr const char* kBucket = "brantel-durable";
constexpr std::uint64_t MiB = 1024 * 1024;
// The access to read a file's attributes (FILE_READ_ATTRIBUTES).
constexpr std::uint32_t kReadAttributes = 0x00000080;

std::string digest(const wire::Bytes& b) {
    return sigv4::hex(crypto::sha256({b})) + " " + std::to_string(b.size());
}

// Counts the part uploads and usage-object writes that go out, and plays the bucket's faults:
// away (no answer at once), stalled (requests hang until let go, as a stopped server's do),
// refusing the requests whose address holds a given text, or holding back ranged GETs (`gate`)
// or one chosen request (`hold_next`). On demand it plays the listing and aborting of open
// uploads, which the test server lacks (`play_uploads`).
class CountingTransport : public r2::Transport {
  public:
    brantel_test::GatedTransport gate{std::make_unique<transport::HttpsTransport>()};
    std::atomic<int> parts{0}, copies{0}, usage_puts{0};
    std::atomic<bool> down{false};
    std::string describe() const override { return "CountingTransport"; }
    Result<r2::WireResponse, r2::StorageError> exchange(r2::WireRequest request) override {
        const std::string method = request.method, url = request.url;
        auto answer = exchange_counted(std::move(request));
        if (answer.ok()) note_upload(method, url, *answer);
        wait_if_held(method, url, true);
        return answer;
    }

    // Holds the next request of `method` whose address holds `text` until `let_go`: before it
    // goes out, or, `answered`, once the bucket answered it. The hold's number.
    std::size_t hold_next(std::string method, std::string text, bool answered = false) {
        std::lock_guard lock(mutex_);
        holds_.push_back(Hold{std::move(method), std::move(text), answered});
        return holds_.size() - 1;
    }
    // Waits until the hold has its request; false when none came within a minute.
    bool wait_for_hold(std::size_t hold) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return holds_[hold].held; });
    }
    void let_go(std::size_t hold) {
        std::lock_guard lock(mutex_);
        holds_[hold].gone = true;
        changed_.notify_all();
    }

    // The bucket lists the uploads started through this transport and not yet completed or
    // aborted, and aborts them; an aborted upload's parts and completion are refused after.
    void play_uploads() {
        std::lock_guard lock(mutex_);
        uploads_played_ = true;
    }
    std::set<std::string> aborted_uploads() {
        std::lock_guard lock(mutex_);
        return aborted_;
    }

  private:
    Result<r2::WireResponse, r2::StorageError> exchange_counted(r2::WireRequest request) {
        if (request.method == "PUT" && request.url.find("partNumber=") != std::string::npos) {
            if (r2::find_header(request.headers, "x-amz-copy-source"))
                ++copies;
            else
                ++parts;
        }
        if (request.method == "PUT" && request.url.ends_with("/_usage")) ++usage_puts;
        {
            std::unique_lock lock(mutex_);
            if (stalled_) {
                // A stall that outlives its test ends, so that a fault shows as a failure.
                ++waiting_;
                changed_.notify_all();
                changed_.wait_until(lock, stall_ends_, [&] { return !stalled_; });
                --waiting_;
            }
            if (!refused_.empty() && request.url.find(refused_) != std::string::npos) {
                r2::WireResponse no;
                no.status = 403;
                const std::string body =
                    "<Error><Code>AccessDenied</Code><Message>refused here</Message></Error>";
                no.body.assign(body.begin(), body.end());
                return no;
            }
        }
        if (down) return Err{r2::StorageError::transport("the bucket is away")};
        bool lose = false;
        {
            std::lock_guard lock(mutex_);
            lose = !lost_.empty() && request.method == lost_method_ &&
                   request.url.find(lost_) != std::string::npos;
        }
        wait_if_held(request.method, request.url, false);
        if (auto played = play(request)) return *played;
        auto answer = gate.exchange(std::move(request));
        if (lose) return Err{r2::StorageError::transport("the answer was lost")};
        return answer;
    }

    struct Hold {
        std::string method, text;
        bool answered = false;
        bool held = false;  // its request came
        bool gone = false;  // let go
    };
    void wait_if_held(const std::string& method, const std::string& url, bool answered) {
        std::unique_lock lock(mutex_);
        for (Hold& hold : holds_) {
            if (hold.held || hold.answered != answered || hold.method != method ||
                url.find(hold.text) == std::string::npos)
                continue;
            hold.held = true;
            changed_.notify_all();
            // A hold that outlives its test ends, so that a fault shows as a failure.
            changed_.wait_for(lock, std::chrono::minutes(1), [&] { return hold.gone; });
            return;
        }
    }

    // The value of `name` in the address's query, if it is there.
    static std::optional<std::string> query_value(const std::string& url, std::string_view name) {
        const auto q = url.find('?');
        if (q == std::string::npos) return std::nullopt;
        std::istringstream query(url.substr(q + 1));
        for (std::string pair; std::getline(query, pair, '&');) {
            const auto eq = pair.find('=');
            if (pair.substr(0, eq) == name)
                return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        }
        return std::nullopt;
    }
    static r2::WireResponse reply(std::uint16_t status, const std::string& body) {
        r2::WireResponse r;
        r.status = status;
        r.body.assign(body.begin(), body.end());
        return r;
    }
    std::optional<r2::WireResponse> play(const r2::WireRequest& request) {
        std::lock_guard lock(mutex_);
        if (!uploads_played_) return std::nullopt;
        if (request.method == "GET" && query_value(request.url, "uploads")) {
            std::string body = "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>";
            for (const auto& [id, key] : open_uploads_)
                body += "<Upload><Key>" + key + "</Key><UploadId>" + id + "</UploadId></Upload>";
            return reply(200, body + "</ListMultipartUploadsResult>");
        }
        const auto id = query_value(request.url, "uploadId");
        if (!id) return std::nullopt;
        if (aborted_.count(*id) != 0)
            return reply(404, "<Error><Code>NoSuchUpload</Code><Message>aborted</Message></Error>");
        if (request.method != "DELETE") return std::nullopt;
        aborted_.insert(*id);
        open_uploads_.erase(*id);
        return reply(204, "");
    }
    void note_upload(const std::string& method, const std::string& url,
                     const r2::WireResponse& answer) {
        std::lock_guard lock(mutex_);
        if (!uploads_played_ || method != "POST" || answer.status != 200) return;
        if (auto id = query_value(url, "uploadId")) {
            open_uploads_.erase(*id);  // completed
            return;
        }
        if (!query_value(url, "uploads")) return;
        const std::string body(answer.body.begin(), answer.body.end());
        const auto from = body.find("<UploadId>"), to = body.find("</UploadId>");
        const std::string bucket = std::string("/") + kBucket + "/";
        const auto at = url.find(bucket);
        if (from == std::string::npos || to == std::string::npos || at == std::string::npos)
            return;
        // Keys the tests make need no escaping but for "/" between their segments.
        std::string key = url.substr(at + bucket.size(), url.find('?') - at - bucket.size());
        for (std::size_t slash; (slash = key.find("%2F")) != std::string::npos;)
            key.replace(slash, 3, "/");
        open_uploads_[body.substr(from + 10, to - from - 10)] = key;
    }
  public:
    // Requests of `method` whose address holds `text` are carried out, but their answer is lost.
    void lose_answers(std::string method, std::string text) {
        std::lock_guard lock(mutex_);
        lost_method_ = std::move(method);
        lost_ = std::move(text);
    }
    void stall(bool on) {
        std::lock_guard lock(mutex_);
        stalled_ = on;
        stall_ends_ = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        changed_.notify_all();
    }
    // Waits until `n` requests hang in the stall; false when none came within the stall's end.
    bool wait_for_stalled(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, stall_ends_, [&] { return waiting_ >= n; });
    }
    void refuse(std::string text) {
        std::lock_guard lock(mutex_);
        refused_ = std::move(text);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Hold> holds_;  // never moves what a held request waits on
    bool uploads_played_ = false;
    std::map<std::string, std::string> open_uploads_;  // id: key
    std::set<std::string> aborted_;
    bool stalled_ = false;
    std::chrono::steady_clock::time_point stall_ends_;
    int waiting_ = 0;
    std::string refused_;
    std::string lost_method_, lost_;
};

class DurabilityS3rver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new brantel_test::S3rverProcess(kBucket, kAccess, kSecret);
        ASSERT_TRUE(server_->running()) << "scripts/s3rver-start printed no port";
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        // Every test has its own key prefix, so tests never see each other's objects.
        prefix_ =
            "tm/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        share_ = temp_.mkdir("share");
        bands_ = make_bands();
        open_ = std::make_shared<handles::OpenFiles>();
        ops_ = std::make_unique<FileOps>(FileOps::with_bands("BrantelTM", share_, bands_, open_));
    }

    std::shared_ptr<Bands> make_bands(bool bucket_away = false) {
        auto t = std::make_unique<CountingTransport>();
        counter_ = t.get();
        counter_->down = bucket_away;
        client_ = std::make_shared<r2::Client>(server_->endpoint(), kBucket, kAccess, kSecret,
                                               std::move(t));
        client_->set_wait_for_test([](std::chrono::milliseconds) {});
        BandStore store(client_, prefix_, temp_.path() / "r2" / "usage.txt",
                        std::make_shared<durability::AckLog>());
        store.ack()->cap_at(durability::kAckCapacity);
        auto seed = store.seed_usage();
        EXPECT_EQ(seed.learned, !bucket_away);
        auto bands = std::make_shared<Bands>(std::move(store));
        bands->keep_intents_in(temp_.path() / "r2" / "intents");
        return bands;
    }

    // The daemon's next start after a kill: a new durability layer over the same folders that
    // keeps and finishes the changes of names written down, commits what was left open, and a
    // tree over it whose commands wait for a name at most `names_wait`.
    void restart(bool bucket_away, std::chrono::milliseconds names_wait = std::chrono::milliseconds(300)) {
        table_ = HandleTable();
        ops_.reset();
        // The kill came once the bucket's copy of the counter had followed it (one that comes
        // before leaves the next start to count again, a case of its own).
        if (bands_) bands_->store().settle_usage();
        bands_.reset();
        bands_ = make_bands(bucket_away);
        open_ = std::make_shared<handles::OpenFiles>();
        open_->set_wait_bound(names_wait);
        bands_->share_names(open_->names());
        bands_->recover(share_);
        ops_ = std::make_unique<FileOps>(FileOps::with_bands("BrantelTM", share_, bands_, open_));
    }

    // The daemon's start after a kill as far as it goes without the bucket, over the same folders
    // and key prefix: the counter from the local usage file, and the `left_open` files an earlier
    // run left marked "open" owed to the bucket.
    std::shared_ptr<Bands> start_without_bucket(std::size_t left_open) {
        BandStore store(client_, prefix_, temp_.path() / "r2" / "usage.txt", nullptr);
        store.seed_local();
        auto bands = std::make_shared<Bands>(std::move(store));
        bands->keep_intents_in(temp_.path() / "r2" / "intents");
        EXPECT_EQ(bands->owe_left_open(share_), left_open);
        return bands;
    }

    // A change of names as the daemon writes it down before the share makes it.
    void write_down(int number, const std::string& text) {
        fs::create_directories(temp_.path() / "r2" / "intents");
        std::ofstream(temp_.path() / "r2" / "intents" / (std::to_string(number) + ".intent")) << text;
    }

    std::uint32_t open_status(const std::string& name, std::uint8_t disposition,
                              std::uint32_t options = 0) {
        cr::CreateRequest req;
        req.name = name;
        req.create_disposition = disposition;
        req.create_options = options;
        req.desired_access = cr::access::maximum_allowed;
        HandleTable other;
        auto a = ops_->create(req, other);
        if (a.status == ntstatus::success) {
            FileId id{wire::load_u64(a.body.data() + 64), wire::load_u64(a.body.data() + 72)};
            // A new file's CLOSE commits it, and fails while the bucket is away.
            (void)ops_->close(id, 0, other);
        }
        return a.status;
    }

    std::uint32_t rename_status(const std::string& from, const std::string& to, bool replace,
                                bool folder = false) {
        FileId id = create(from, cr::disposition::open, folder);
        auto a = ops_->set_info(SetInfoRequest{rename_buffer(to, replace), id, 0,
                                               smb2::info::type_file,
                                               smb2::info::file_class::rename},
                                table_);
        close(id);
        return a.status;
    }

    // A rename of a folder by another session, on a thread of its own: its status.
    std::future<std::uint32_t> rename_elsewhere(const std::string& from, const std::string& to) {
        return std::async(std::launch::async, [this, from, to] {
            HandleTable other;
            cr::CreateRequest req;
            req.name = from;
            req.create_disposition = cr::disposition::open;
            req.create_options = cr::options::directory_file;
            req.desired_access = cr::access::maximum_allowed;
            auto a = ops_->create(req, other);
            if (a.status != ntstatus::success) return a.status;
            FileId d{wire::load_u64(a.body.data() + 64), wire::load_u64(a.body.data() + 72)};
            const auto status = ops_->set_info(SetInfoRequest{rename_buffer(to), d, 0,
                                                              smb2::info::type_file,
                                                              smb2::info::file_class::rename},
                                               other)
                                    .status;
            (void)ops_->close(d, 0, other);
            return status;
        });
    }

    // The usage object written in the background is in the bucket before the test lists it: the
    // S3 test server writes an object's files one after the other, and a listing that meets one
    // half written answers 500 InternalError.
    void settle_usage_object() {
        if (bands_) (void)bands_->store().settle_usage();
    }

    // Waits until `done` holds (checked every millisecond); fails the test after a minute.
    template <class Done>
    void wait_until(Done done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "never happened";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::vector<std::string> keys() {
        settle_usage_object();
        auto listed = client_->list_objects(prefix_ + "/");
        EXPECT_TRUE(listed.ok());
        std::vector<std::string> out;
        if (listed.ok())
            for (const auto& o : *listed)
                if (o.key != prefix_ + "/_usage") out.push_back(o.key.substr(prefix_.size() + 1));
        return out;
    }

    FileId create(const std::string& name, std::uint8_t disposition = cr::disposition::open_if,
                  bool folder = false, std::uint32_t access = cr::access::maximum_allowed) {
        return create_in(table_, name, disposition, folder, access);
    }
    // The same through another session's handle table.
    FileId create_in(HandleTable& session, const std::string& name,
                     std::uint8_t disposition = cr::disposition::open_if, bool folder = false,
                     std::uint32_t access = cr::access::maximum_allowed) {
        cr::CreateRequest req;
        req.name = name;
        req.create_disposition = disposition;
        req.desired_access = access;
        if (folder) req.create_options = cr::options::directory_file;
        auto a = ops_->create(req, session);
        EXPECT_EQ(a.status, ntstatus::success) << name;
        if (a.status != ntstatus::success) return {};
        return FileId{wire::load_u64(a.body.data() + 64), wire::load_u64(a.body.data() + 72)};
    }

    void write(const FileId& id, const wire::Bytes& data, std::uint64_t offset = 0) {
        for (std::uint64_t at = 0; at < data.size(); at += MiB) {
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(MiB, data.size() - at));
            ASSERT_EQ(
                ops_->write(wire::ByteView(data.data() + at, n), offset + at, id, 0, table_).status,
                ntstatus::success);
        }
    }

    void close(const FileId& id) {
        ASSERT_EQ(ops_->close(id, 0, table_).status, ntstatus::success);
    }

    // A whole file through the share: create, write in 1 MiB requests, close.
    void put(const std::string& name, const wire::Bytes& data) {
        FileId id = create(name, cr::disposition::overwrite_if);
        write(id, data);
        close(id);
    }

    wire::Bytes read_all(const FileId& id, std::uint64_t size) {
        wire::Bytes out;
        while (out.size() < size) {
            auto a = ops_->read(id, out.size(), static_cast<std::uint32_t>(MiB), 0, table_);
            if (a.status != ntstatus::success) break;
            std::uint32_t n = wire::load_u32(a.body.data() + 4);
            out.insert(out.end(), a.body.begin() + 16, a.body.begin() + 16 + n);
        }
        return out;
    }

    // A READ that the gate must not hold up: answered within 5 s while the gate holds what it
    // holds, else the gate opens and the test fails.
    Answer read_before_the_gate(const FileId& id, std::uint64_t offset, std::uint32_t length) {
        auto read = std::async(std::launch::async,
                               [&] { return ops_->read(id, offset, length, 0, table_); });
        const bool answered = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(answered) << "a READ waited for bytes past its range";
        if (!answered) counter_->gate.open();
        return read.get();
    }

    wire::Bytes get(const std::string& name, std::uint64_t size) {
        FileId id = create(name, cr::disposition::open);
        wire::Bytes out = read_all(id, size);
        close(id);
        return out;
    }

    std::uint64_t end_of_file(const FileId& id) {
        auto a = ops_->query_info(
            QueryInfoRequest{id, 0, 0, smb2::info::type_file, smb2::info::file_class::standard},
            table_);
        EXPECT_EQ(a.status, ntstatus::success);
        return wire::load_u64(a.body.data() + 8 + 8);
    }

    // The size a folder listing shows for one entry.
    std::uint64_t listed_size(const std::string& folder, const std::string& entry) {
        FileId dir = create(folder, cr::disposition::open, true);
        smb2::dir::QueryDirectoryRequest req;
        req.pattern = entry;
        req.file_id = dir;
        req.output_buffer_length = 65536;
        req.file_information_class = smb2::dir::file_id_both_directory_information;
        auto a = ops_->query_directory(req, table_);
        EXPECT_EQ(a.status, ntstatus::success);
        std::uint64_t size =
            a.status == ntstatus::success ? wire::load_u64(a.body.data() + 8 + 40) : UINT64_MAX;
        close(dir);
        return size;
    }

    std::uint64_t allocated(const std::string& rel) {
        struct stat st {};
        EXPECT_EQ(::stat((share_ / rel).c_str(), &st), 0);
        return static_cast<std::uint64_t>(st.st_blocks) * 512;
    }

    // botocore's view of keys: "sha256 size" or "missing".
    std::vector<std::string> botocore(const std::vector<std::string>& keys) {
        const std::string in_path = (temp_.path() / "botocore.json").string();
        std::ofstream(in_path) << nlohmann::json{
            {"endpoint", server_->endpoint()},
            {"bucket", kBucket},
            {"access", kAccess},
            {"secret", kSecret},
            {"keys", keys}}.dump();
        const std::string cmd = std::string("/usr/bin/python3 ") + BRANTEL_SOURCE_DIR +
                                "/engine/objectstore/tests/botocore_objects.py < " + in_path + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        EXPECT_EQ(pclose(p), 0) << out;
        std::vector<std::string> lines;
        std::istringstream s(out);
        for (std::string l; std::getline(s, l);) lines.push_back(l);
        return lines;
    }

    // Every object under the prefix (but the usage object) against what the share should hold,
    // and every share file read back through the share against the same.
    void expect_bucket_matches(const std::map<std::string, wire::Bytes>& files) {
        settle_usage_object();
        auto listed = client_->list_objects(prefix_ + "/");
        ASSERT_TRUE(listed.ok()) << listed.error().text();
        std::vector<std::string> keys, want_keys, want_digests;
        for (const auto& o : *listed)
            if (o.key != prefix_ + "/_usage") keys.push_back(o.key);
        std::uint64_t total = 0;
        for (const auto& [name, bytes] : files) {
            // A file closed without a single write is an empty object.
            want_keys.push_back(prefix_ + "/" + name);
            want_digests.push_back(digest(bytes));
            total += bytes.size();
        }
        EXPECT_EQ(keys, want_keys);
        EXPECT_EQ(botocore(want_keys), want_digests);

        std::vector<std::string> share_files;
        for (auto it = fs::recursive_directory_iterator(share_); it != fs::end(it); ++it) {
            if (it->path().filename() == std::string(vfs::kSidecarFolder)) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file())
                share_files.push_back(it->path().lexically_relative(share_).generic_string());
        }
        std::sort(share_files.begin(), share_files.end());
        std::vector<std::string> want_names;
        for (const auto& [name, bytes] : files) want_names.push_back(name);
        EXPECT_EQ(share_files, want_names);
        for (const auto& [name, bytes] : files) {
            std::string smb_name = name;
            std::replace(smb_name.begin(), smb_name.end(), '/', '\\');
            EXPECT_EQ(digest(get(smb_name, bytes.size())), digest(bytes)) << name;
        }
        EXPECT_EQ(bands_->store().used(), total);
    }

    static inline brantel_test::S3rverProcess* server_ = nullptr;
    TempDir temp_;
    fs::path share_;
    std::string prefix_;
    CountingTransport* counter_ = nullptr;
    std::shared_ptr<r2::Client> client_;
    std::shared_ptr<Bands> bands_;
    std::shared_ptr<handles::OpenFiles> open_;
    std::unique_ptr<FileOps> ops_;
    HandleTable table_;
};

}  // namespace

TEST_F(DurabilityS3rver, TwentyMebibytesGoUpPartByPartAndTheTailAtClose) {
    fs::create_directories(share_ / "Mac.sparsebundle" / "bands");
    const std::string name = "Mac.sparsebundle\\bands\\1a";
    const std::string key = prefix_ + "/Mac.sparsebundle/bands/1a";
    const wire::Bytes data = pattern(20 * MiB, 7);
    FileId id = create(name);
    const int before = counter_->parts;
    for (std::uint64_t i = 0; i < 20; ++i) {
        ASSERT_EQ(
            ops_->write(wire::ByteView(data.data() + i * MiB, MiB), i * MiB, id, 0, table_).status,
            ntstatus::success);
        // A part goes up with the write that completes it, before that write is answered.
        EXPECT_EQ(counter_->parts - before, static_cast<int>((i + 1) / 8)) << "after write " << i;
    }
    EXPECT_EQ(bands_->pending("Mac.sparsebundle/bands/1a"), 4 * MiB);
    EXPECT_TRUE(ops_->flush_waits(id, table_));
    ASSERT_EQ(ops_->flush(id, table_).status, ntstatus::success);
    EXPECT_EQ(counter_->parts - before, 2) << "a FLUSH sends no partial tail";
    EXPECT_GE(allocated("Mac.sparsebundle/bands/1a"), 20 * MiB);

    close(id);
    EXPECT_EQ(counter_->parts - before, 3) << "the 4 MiB tail goes up at CLOSE";
    EXPECT_EQ(botocore({key}), std::vector<std::string>{digest(data)});

    auto log = bands_->store().ack()->snapshot();
    ASSERT_EQ(log.size(), 22u);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(log[i].kind, AckRecord::Write);
        EXPECT_EQ(log[i].key, key);
        EXPECT_EQ(log[i].offset, i * MiB);
        EXPECT_EQ(log[i].length, MiB);
        EXPECT_EQ(log[i].written, (i + 1) * MiB);
        EXPECT_EQ(log[i].durable, (i + 1) / 8 * 8 * MiB);
        EXPECT_GT(log[i].at, 0u);
    }
    EXPECT_EQ(log[20].kind, AckRecord::Flush);
    EXPECT_EQ(log[20].durable, 16 * MiB);
    EXPECT_EQ(log[21],
              (AckRecord{key, 0, 20 * MiB, 20 * MiB, 20 * MiB, log[21].at, AckRecord::Commit}));

    // The local copy is gone, yet the share shows and serves the whole file.
    EXPECT_LT(allocated("Mac.sparsebundle/bands/1a"), MiB);
    EXPECT_EQ(durability::staging_state(share_ / "Mac.sparsebundle/bands/1a"), "bucket");
    EXPECT_EQ(fs::file_size(share_ / "Mac.sparsebundle/bands/1a"), 20 * MiB);
    EXPECT_EQ(listed_size("Mac.sparsebundle\\bands", "1a"), 20 * MiB);
    FileId again = create(name, cr::disposition::open);
    EXPECT_EQ(end_of_file(again), 20 * MiB);
    EXPECT_EQ(digest(read_all(again, 20 * MiB)), digest(data));
    close(again);
    EXPECT_EQ(durability::staging_state(share_ / "Mac.sparsebundle/bands/1a"), "");

    // The counter follows the growth, locally and in the bucket.
    EXPECT_EQ(bands_->store().used(), 20 * MiB);
    EXPECT_EQ(temp_.read("r2/usage.txt"), "used_bytes=20971520\n");
    auto mirrored = bands_->store().read_usage_object();
    ASSERT_TRUE(mirrored.ok());
    EXPECT_EQ(mirrored->value_or(0), 20 * MiB);
}

TEST_F(DurabilityS3rver, EveryKindOfFileIsEmptiedAndReadsBackWhole) {
    fs::create_directories(share_ / "Mac.sparsebundle" / "bands");
    struct Case {
        std::string name;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"Mac.sparsebundle/Info.plist", 493},
        {"Mac.sparsebundle/token", 0},
        {"Mac.sparsebundle/bands/0", 3 * MiB + 17},
        {"Mac.sparsebundle/bands/ff", 8 * MiB},
        {"band-named", 9000},
    };
    std::map<std::string, wire::Bytes> files;
    std::uint64_t seed = 1;
    for (const auto& c : cases) {
        files[c.name] = pattern(c.size, ++seed);
        std::string smb = c.name;
        std::replace(smb.begin(), smb.end(), '/', '\\');
        put(smb, files[c.name]);
        if (c.size >= 8192) {
            EXPECT_LT(allocated(c.name), c.size / 2) << c.name;
        }
        EXPECT_EQ(fs::file_size(share_ / c.name), c.size) << c.name;
    }
    expect_bucket_matches(files);
}

TEST_F(DurabilityS3rver, TruncationOverwritesAndRenamesKeepTheBucketEqualToTheShare) {
    std::map<std::string, wire::Bytes> files;
    fs::create_directories(share_ / "dir" / "sub");
    files["cut"] = pattern(20 * MiB, 11);
    files["shorter"] = pattern(12 * MiB, 12);
    files["old name"] = pattern(5 * MiB, 13);
    files["dir/a"] = pattern(9 * MiB, 14);
    files["dir/sub/b"] = pattern(1000, 15);
    files["grown"] = pattern(100, 16);
    for (const auto& [name, bytes] : files) {
        std::string smb = name;
        std::replace(smb.begin(), smb.end(), '/', '\\');
        put(smb, bytes);
    }
    expect_bucket_matches(files);

    // Cutting a committed file through its end of file: the object keeps only the head.
    {
        FileId id = create("cut", cr::disposition::open);
        wire::Writer w;
        w.u64(10 * MiB + 3);
        ASSERT_EQ(ops_->set_info(SetInfoRequest{w.take(), id, 0, smb2::info::type_file,
                                                smb2::info::file_class::end_of_file},
                                 table_)
                      .status,
                  ntstatus::success);
        close(id);
        files["cut"].resize(10 * MiB + 3);
    }
    // Extending through the end of file adds zeros, in the bucket too.
    {
        FileId id = create("grown", cr::disposition::open);
        wire::Writer w;
        w.u64(300);
        ASSERT_EQ(ops_->set_info(SetInfoRequest{w.take(), id, 0, smb2::info::type_file,
                                                smb2::info::file_class::end_of_file},
                                 table_)
                      .status,
                  ntstatus::success);
        close(id);
        files["grown"].resize(300, 0);
    }
    // Overwriting with a shorter content: nothing of the old tail survives.
    files["shorter"] = pattern(3 * MiB + 5, 21);
    put("shorter", files["shorter"]);
    expect_bucket_matches(files);

    // Renaming a committed, closed file and a folder of committed files.
    auto rename = [&](const std::string& from, const std::string& to, bool folder,
                      bool replace = false) {
        FileId id = create(from, cr::disposition::open, folder);
        ASSERT_EQ(ops_->set_info(SetInfoRequest{rename_buffer(to, replace), id, 0, smb2::info::type_file,
                                                smb2::info::file_class::rename},
                                 table_)
                      .status,
                  ntstatus::success);
        close(id);
    };
    rename("old name", "new name", false);
    files["new name"] = files["old name"];
    files.erase("old name");
    rename("dir", "moved", true);
    files["moved/a"] = files["dir/a"];
    files["moved/sub/b"] = files["dir/sub/b"];
    files.erase("dir/a");
    files.erase("dir/sub/b");
    expect_bucket_matches(files);

    // Replacing a committed file by renaming another onto it: its bytes leave the counter.
    rename("new name", "cut", false, true);
    files["cut"] = files["new name"];
    files.erase("new name");
    expect_bucket_matches(files);
}

TEST_F(DurabilityS3rver, BudgetAllowsExactlyTheQuota) {
    put("first", pattern(1000, 1));
    const std::uint64_t used = bands_->store().used();
    ASSERT_EQ(used, 1000u);
    bands_->store().set_quota(used + 500);

    FileId id = create("second");
    // One byte more than the budget: refused, nothing counted, nothing written.
    const wire::Bytes big = pattern(501, 2);
    EXPECT_EQ(ops_->write(big, 0, id, 0, table_).status, ntstatus::disk_full);
    EXPECT_EQ(bands_->store().used(), used);
    EXPECT_EQ(fs::file_size(share_ / "second"), 0u);
    // Exactly the budget: allowed.
    EXPECT_EQ(ops_->write(wire::ByteView(big.data(), 500), 0, id, 0, table_).status,
              ntstatus::success);
    EXPECT_EQ(bands_->store().used(), used + 500);
    // Overwrites inside the file need no budget.
    EXPECT_EQ(ops_->write(wire::ByteView(big.data(), 10), 0, id, 0, table_).status,
              ntstatus::success);
    EXPECT_EQ(ops_->write(wire::ByteView(big.data(), 1), 500, id, 0, table_).status,
              ntstatus::disk_full);
    close(id);

    // Free space as the share reports it: the budget less the usage.
    FileId any = create("first", cr::disposition::open);
    auto full = ops_->query_info(QueryInfoRequest{any, 0, 0, 2, 7}, table_);
    ASSERT_EQ(full.status, ntstatus::success);
    EXPECT_EQ(wire::load_u64(full.body.data() + 16), 0u);
    close(any);
}

TEST_F(DurabilityS3rver, ShutdownCommitsOpenFilesAndAStartCommitsWhatACrashLeft) {
    const wire::Bytes drained = pattern(10 * MiB, 31);
    const wire::Bytes crashed = pattern(3 * MiB, 32);
    FileId a = create("drained");
    write(a, drained);
    FileId b = create("crashed");
    write(b, crashed);
    EXPECT_EQ(botocore({prefix_ + "/drained"}), std::vector<std::string>{"missing"});

    // Shutdown commits what is open instead of abandoning acknowledged parts.
    EXPECT_EQ(bands_->abandon_all(), 2u);
    EXPECT_EQ(botocore({prefix_ + "/drained", prefix_ + "/crashed"}),
              (std::vector<std::string>{digest(drained), digest(crashed)}));

    // A crash: the bytes were acknowledged, nothing committed them. The next start does.
    const wire::Bytes lost = pattern(2 * MiB, 33);
    FileId c = create("lost");
    write(c, lost);
    table_ = HandleTable();
    ops_.reset();
    bands_.reset();
    EXPECT_EQ(durability::staging_state(share_ / "lost"), "open");
    bands_ = make_bands();
    EXPECT_EQ(bands_->store().used(), 15 * MiB) << "the usage object and the local file agree";
    EXPECT_EQ(bands_->recover(share_), 1u);
    EXPECT_EQ(botocore({prefix_ + "/lost"}), std::vector<std::string>{digest(lost)});
    EXPECT_EQ(durability::staging_state(share_ / "lost"), "bucket");
    (void)a, (void)b;
}

// The start's pruning aborts the uploads an earlier run left open and none of this run's,
// whenever they began: its listing comes while an open file is renamed (its upload starts again
// under the new name), and while the upload of an opening through another session and another
// spelling of a name is made but its answer has not come back. Both files commit at their CLOSE.
TEST_F(DurabilityS3rver, PruningAbortsOnlyTheUploadsAnEarlierRunLeftOpen) {
    counter_->play_uploads();
    auto earlier = client_->create_multipart(prefix_ + "/left");
    ASSERT_TRUE(earlier.ok());
    const wire::Bytes moving = pattern(5000, 120), more = pattern(300, 121);
    const wire::Bytes opened = pattern(7000, 122), tail = pattern(40, 123);
    put("moving", moving);
    put("opened", opened);
    FileId m = create("moving", cr::disposition::open);
    write(m, more, 100);

    const auto starting = counter_->hold_next("POST", prefix_ + "/opened?uploads", true);
    auto appending = std::async(std::launch::async, [&] {
        HandleTable other;
        FileId id = create_in(other, "OPENED", cr::disposition::open);
        const auto wrote = ops_->write(tail, opened.size(), id, 0, other).status;
        const auto closed = ops_->close(id, 0, other).status;
        return wrote != ntstatus::success ? wrote : closed;
    });
    ASSERT_TRUE(counter_->wait_for_hold(starting));

    const auto listing = counter_->hold_next("GET", "uploads=");
    auto pruning = std::async(std::launch::async, [&] { return bands_->prune_stale_uploads(); });
    ASSERT_TRUE(counter_->wait_for_hold(listing));
    ASSERT_EQ(ops_->set_info(SetInfoRequest{rename_buffer("moved"), m, 0, smb2::info::type_file,
                                            smb2::info::file_class::rename},
                             table_)
                  .status,
              ntstatus::success);
    counter_->let_go(listing);
    EXPECT_EQ(pruning.get(), 1u);
    EXPECT_EQ(counter_->aborted_uploads().count(*earlier), 1u);
    counter_->let_go(starting);
    EXPECT_EQ(appending.get(), ntstatus::success);
    close(m);

    auto left = client_->list_multipart_uploads(prefix_ + "/");
    ASSERT_TRUE(left.ok());
    EXPECT_TRUE(left->empty());
    wire::Bytes moved = moving, appended = opened;
    std::copy(more.begin(), more.end(), moved.begin() + 100);
    appended.insert(appended.end(), tail.begin(), tail.end());
    expect_bucket_matches({{"moved", moved}, {"opened", appended}});
}

TEST_F(DurabilityS3rver, DeletingFilesAndFoldersLowersTheCounter) {
    fs::create_directories(share_ / "gone");
    put("gone\\x", pattern(4000, 41));
    put("keep", pattern(100, 42));
    FileId x = create("gone\\x", cr::disposition::open);
    table_.get(x)->delete_on_close = true;
    close(x);
    FileId dir = create("gone", cr::disposition::open, true);
    table_.get(dir)->delete_on_close = true;
    close(dir);
    std::map<std::string, wire::Bytes> files{{"keep", pattern(100, 42)}};
    expect_bucket_matches(files);
}

TEST_F(DurabilityS3rver, UsageIsMirroredOnlyOnceItIsKnown) {
    // A bucket that cannot be reached: the count is a guess, and must never overwrite the
    // bucket's own count.
    auto dead = std::make_unique<CountingTransport>();
    CountingTransport* seen = dead.get();
    auto client = std::make_shared<r2::Client>("http://127.0.0.1:1", kBucket, kAccess, kSecret,
                                               std::move(dead));
    client->set_wait_for_test([](std::chrono::milliseconds) {});
    std::ofstream(temp_.path() / "usage.txt") << "used_bytes=25\n";
    BandStore offline(client, prefix_, temp_.path() / "usage.txt", nullptr);
    auto seed = offline.seed_usage();
    EXPECT_FALSE(seed.learned);
    EXPECT_EQ(seed.used, 25u);
    EXPECT_FALSE(offline.mirror_usage());
    ASSERT_TRUE(offline.grow(10).ok());
    EXPECT_EQ(seen->usage_puts, 0);
    EXPECT_EQ(temp_.read("usage.txt"), "used_bytes=35\n");

    // The bucket's count (10) below the local file's (35): the larger wins and is mirrored.
    const std::string ten = "used_bytes=10\n";
    ASSERT_TRUE(client_->put_object(prefix_ + "/_usage", wire::Bytes(ten.begin(), ten.end())).ok());
    BandStore online(client_, prefix_, temp_.path() / "usage.txt", nullptr);
    seed = online.seed_usage();
    EXPECT_TRUE(seed.learned);
    EXPECT_EQ(seed.used, 35u);
    EXPECT_TRUE(online.mirror_usage());
    EXPECT_EQ(online.read_usage_object()->value_or(0), 35u);
}

TEST_F(DurabilityS3rver, GrowingWritesNeverWaitForTheCountersCopyWhichEndsAtTheLatestCount) {
    // The bucket hangs: growths from eight threads are all counted while the one write of the
    // usage object waits, and once the bucket answers the object holds the final count.
    BandStore& store = bands_->store();
    const std::uint64_t before = store.used();
    const int puts_before = counter_->usage_puts.load();
    counter_->stall(true);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) ASSERT_TRUE(store.grow(1).ok());
        });
    for (auto& w : writers) w.join();
    EXPECT_TRUE(counter_->wait_for_stalled(1)) << "the growths waited for the bucket";
    EXPECT_EQ(counter_->usage_puts.load() - puts_before, 1) << "one write of the object at a time";
    EXPECT_EQ(store.used(), before + 800);
    EXPECT_EQ(temp_.read("r2/usage.txt"), "used_bytes=" + std::to_string(before + 800) + "\n");
    counter_->stall(false);
    EXPECT_TRUE(store.settle_usage());
    EXPECT_EQ(store.read_usage_object()->value_or(0), before + 800);
    EXPECT_LE(counter_->usage_puts.load() - puts_before, 2) << "the waiting growths share one write";

    // A bucket that refuses the write: waiting for it says so; once it answers, the next wait
    // tries again rather than repeat the earlier failure.
    counter_->down = true;
    ASSERT_TRUE(store.grow(5).ok());
    EXPECT_FALSE(store.settle_usage());
    counter_->down = false;
    EXPECT_TRUE(store.settle_usage());
    EXPECT_EQ(store.read_usage_object()->value_or(0), before + 805);
}

TEST_F(DurabilityS3rver, TheBucketsCountLearnedLateKeepsTheChangesMadeMeanwhile) {
    // The share serves before the bucket's count is known: the counter starts at the local
    // file's count, grows meanwhile, and is raised by what the bucket's count exceeds the local
    // one, never set back to it.
    std::ofstream(temp_.path() / "usage.txt") << "used_bytes=25\n";
    const std::string forty = "used_bytes=40\n";
    ASSERT_TRUE(client_->put_object(prefix_ + "/_usage", wire::Bytes(forty.begin(), forty.end())).ok());
    BandStore store(client_, prefix_, temp_.path() / "usage.txt", nullptr);
    store.seed_local();
    EXPECT_FALSE(store.usage_learned());
    ASSERT_TRUE(store.grow(10).ok());
    store.shrink(3);
    EXPECT_EQ(store.read_usage_object()->value_or(0), 40u) << "a guess is not mirrored";
    EXPECT_TRUE(store.learn_usage().learned);
    EXPECT_EQ(store.used(), 47u);
    EXPECT_EQ(store.read_usage_object()->value_or(0), 47u);
    EXPECT_EQ(temp_.read("usage.txt"), "used_bytes=47\n");
}

TEST_F(DurabilityS3rver, AnObjectUnderTheCountersKeyThatIsNoCounterIsCountedPast) {
    // Whatever else lies under the counter's key, counter-like or not: the bucket answered, so
    // the start counts the bucket's objects, as without a counter, and writes the true count.
    const std::string bodies[] = {"not a counter", "used_bytes=1099511627776", "used_bytes= 7\n"};
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
        const std::string prefix = prefix_ + std::to_string(i);
        const std::pair<std::string, std::string> objects[] = {
            {"/a", std::string(100, 'a')}, {"/d/b", std::string(200, 'b')}, {"/_usage", bodies[i]}};
        for (const auto& [key, body] : objects)
            ASSERT_TRUE(client_->put_object(prefix + key, wire::Bytes(body.begin(), body.end())).ok());
        BandStore store(client_, prefix, std::nullopt, nullptr);
        const auto seed = store.seed_usage();
        EXPECT_TRUE(seed.learned) << bodies[i];
        EXPECT_TRUE(store.bucket_answered()) << bodies[i];
        EXPECT_EQ(store.used(), 300u) << bodies[i];
        EXPECT_EQ(store.read_usage_object()->value_or(0), 300u) << bodies[i];
    }
}

TEST_F(DurabilityS3rver, FilesCommittedBeforeTheStartLearnsItsCountAreCountedOnce) {
    // The share serves before the start has the bucket's count: files whose CLOSE found the
    // bucket away are committed by the retries once it answers, before the count is learned, and
    // the counter holds their growth already. Whatever the bucket keeps of a count, they count
    // once, in the counter and in its copy.
    struct Row {
        const char* what;
        std::optional<std::string> usage_object;
    };
    const Row rows[] = {
        {"no count in the bucket", std::nullopt},
        {"an object that is not a count", "not a count\n"},
        {"the count of an empty prefix", "used_bytes=0\n"},
    };
    const std::string base = prefix_;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        prefix_ = base + "-" + std::to_string(i);
        table_ = HandleTable();
        ops_.reset();
        fs::remove_all(share_);
        fs::create_directories(share_);
        fs::remove(temp_.path() / "r2" / "usage.txt");
        if (row.usage_object) {
            const wire::Bytes text(row.usage_object->begin(), row.usage_object->end());
            ASSERT_TRUE(client_->put_object(prefix_ + "/_usage", text).ok());
        }
        restart(true);
        const std::map<std::string, wire::Bytes> files{{"a", pattern(256 * 1024 + 1, 71)},
                                                       {"b", pattern(5000, 72)}};
        for (const auto& [name, data] : files) {
            FileId id = create(name);
            write(id, data);
            EXPECT_NE(ops_->close(id, 0, table_).status, ntstatus::success) << row.what;
        }
        counter_->down = false;
        EXPECT_EQ(bands_->retry_commits().committed, files.size()) << row.what;
        ASSERT_EQ(bands_->learn_usage(), Bands::Recount::Done) << row.what;
        EXPECT_EQ(bands_->store().read_usage_object()->value_or(0), 256 * 1024 + 5001) << row.what;
        expect_bucket_matches(files);
    }
}

TEST_F(DurabilityS3rver, ARecountKeepsAWriteMadeWhileItListed) {
    // A recount measures the bucket while the share serves: a write made while its listing
    // waits is not in its sum, which is then not applied; the next recount's is.
    put("kept", pattern(3000, 63));
    FileId grows = create("grows");
    ASSERT_TRUE(bands_->store().settle_usage());
    counter_->stall(true);
    auto recount = std::async(std::launch::async, [&] { return bands_->recount_usage(); });
    ASSERT_TRUE(counter_->wait_for_stalled(1)) << "the recount's listing was never sent";
    write(grows, pattern(5000, 64));
    counter_->stall(false);
    EXPECT_EQ(recount.get(), Bands::Recount::Again);
    EXPECT_EQ(bands_->store().used(), 8000u);
    // (The test server answers a listing beside a write of the same prefix with an error.)
    ASSERT_TRUE(bands_->store().settle_usage());
    ASSERT_EQ(bands_->recount_usage(), Bands::Recount::Done);
    EXPECT_EQ(bands_->store().used(), 8000u);
    close(grows);
    EXPECT_TRUE(bands_->store().settle_usage());
    EXPECT_EQ(bands_->store().read_usage_object()->value_or(0), 8000u);
}

TEST_F(DurabilityS3rver, ACounterLeftWrongByACrashIsCountedAgain) {
    put("kept", pattern(3000, 61));
    FileId left = create("left");
    write(left, pattern(5000, 62));
    // A crash with "left" open: its bytes are counted, its object not made.
    table_ = HandleTable();
    ops_.reset();
    bands_.reset();
    // The counter's file or its object off either way, as a crash between the counter and the
    // step it counts leaves them.
    for (const std::int64_t off : {std::int64_t(94208), std::int64_t(-4096)}) {
        const std::string wrong = "used_bytes=" + std::to_string(8000 + off) + "\n";
        auto start = [&] {
            std::ofstream(temp_.path() / "r2" / "usage.txt") << wrong;
            EXPECT_TRUE(client_->put_object(prefix_ + "/_usage", wire::Bytes(wrong.begin(), wrong.end())).ok());
            return start_without_bucket(1);
        };
        // "left" has no object yet: its local length counts.
        auto bands = start();
        ASSERT_EQ(bands->recount_usage(), Bands::Recount::Done) << off;
        EXPECT_EQ(bands->store().used(), 8000u) << off;
        EXPECT_EQ(bands->store().read_usage_object()->value_or(0), 8000u) << off;
        EXPECT_EQ(temp_.read("r2/usage.txt"), "used_bytes=8000\n") << off;
        // Objects under names a change still moves are not counted until it is finished.
        bands.reset();
        write_down(1, "kind=move\nfrom=ghost\nto=ghost2\nfolder=0\n");
        bands = start();
        EXPECT_EQ(bands->recount_usage(), Bands::Recount::Again) << off;
        bands->retry_commits();
        ASSERT_EQ(bands->intents_left(), 0u);
        ASSERT_EQ(bands->recount_usage(), Bands::Recount::Done) << off;
        EXPECT_EQ(bands->store().used(), 8000u) << off;
        // The next round starts from the crash again.
        bands.reset();
        ASSERT_TRUE(client_->delete_object(prefix_ + "/left").ok());
        durability::mark_new(share_ / "left");
    }
}

TEST_F(DurabilityS3rver, ABandRewrittenInPlaceIsCountedOnceByItsLocalLength) {
    // A file rewritten in place, as a backup rewrites its band files, has an object and a local
    // copy that is the truth: a recount counts it by its local length alone, while its handle is
    // open and after a stop that left it marked "open", its commit not yet through.
    put("kept", pattern(3000, 65));
    put("band", pattern(5000, 66));
    FileId band = create("band", cr::disposition::open);
    write(band, pattern(1000, 67), 4500);
    const auto counted_once = [](Bands& bands, const char* when) {
        ASSERT_EQ(bands.recount_usage(), Bands::Recount::Done) << when;
        EXPECT_EQ(bands.store().used(), 3000u + 5500u) << when;
        EXPECT_EQ(bands.store().read_usage_object()->value_or(0), 3000u + 5500u) << when;
    };
    // (The test server answers a listing beside a write of the same prefix with an error.)
    ASSERT_TRUE(bands_->store().settle_usage());
    counted_once(*bands_, "with its handle open");
    // A kill with the handle open: the band stays marked "open", its object the earlier one.
    table_ = HandleTable();
    ops_.reset();
    bands_.reset();
    counted_once(*start_without_bucket(1), "left open by a kill");
}

TEST_F(DurabilityS3rver, AStartThatFindsNoCountInTheBucketCountsItsObjectsPastALaggingLocalCount) {
    // The local usage file is behind the bucket's objects, and the bucket answers with no count
    // under the counter's key (none there, or an object not in the counter's form): the start
    // counts the objects, and the counter and its object hold their sum, never the local file's
    // smaller count.
    const std::optional<std::string> usage_objects[] = {std::nullopt, "not a counter\n",
                                                        "used_bytes=0300\n"};
    const std::pair<std::string, std::size_t> objects[] = {{"/a", 100}, {"/d/b", 200}};
    ops_.reset();
    bands_.reset();
    const std::string base = prefix_;
    for (std::size_t i = 0; i < std::size(usage_objects); ++i) {
        const std::string row = usage_objects[i].value_or("no counter object");
        prefix_ = base + "-" + std::to_string(i);
        for (const auto& [key, size] : objects)
            ASSERT_TRUE(client_->put_object(prefix_ + key, pattern(size, 77)).ok()) << row;
        if (const auto& text = usage_objects[i]) {
            ASSERT_TRUE(client_->put_object(prefix_ + "/_usage", wire::Bytes(text->begin(), text->end())).ok());
        }
        std::ofstream(temp_.path() / "r2" / "usage.txt") << "used_bytes=50\n";
        auto bands = start_without_bucket(0);
        ASSERT_EQ(bands->learn_usage(), Bands::Recount::Done) << row;
        EXPECT_EQ(bands->store().used(), 300u) << row;
        EXPECT_EQ(bands->store().read_usage_object()->value_or(0), 300u) << row;
        EXPECT_EQ(temp_.read("r2/usage.txt"), "used_bytes=300\n") << row;
    }
}

TEST_F(DurabilityS3rver, AppendingToACommittedFileAndRenamingAnOpenOne) {
    std::map<std::string, wire::Bytes> files;
    files["appended"] = pattern(9 * MiB, 51);
    put("appended", files["appended"]);
    // Reopened: the committed part is copied inside the bucket, the rest comes back from it.
    const int copies = counter_->copies;
    const wire::Bytes more = pattern(2 * MiB, 52);
    FileId id = create("appended", cr::disposition::open);
    write(id, more, 9 * MiB);
    close(id);
    EXPECT_EQ(counter_->copies - copies, 1);
    files["appended"].insert(files["appended"].end(), more.begin(), more.end());

    // Renamed while open and written: the upload continues under the new name.
    const wire::Bytes head = pattern(9 * MiB, 53);
    const wire::Bytes tail = pattern(MiB, 54);
    FileId open_id = create("moving");
    write(open_id, head);
    ASSERT_EQ(ops_->set_info(SetInfoRequest{rename_buffer("moved"), open_id, 0, smb2::info::type_file,
                                            smb2::info::file_class::rename},
                             table_)
                  .status,
              ntstatus::success);
    write(open_id, tail, head.size());
    close(open_id);
    files["moved"] = head;
    files["moved"].insert(files["moved"].end(), tail.begin(), tail.end());
    expect_bucket_matches(files);
}

TEST_F(DurabilityS3rver, ZeroFillGoesThroughTheUpload) {
    std::map<std::string, wire::Bytes> files;
    files["zeroed"] = pattern(3 * MiB, 61);
    put("zeroed", files["zeroed"]);
    // Zeroing a range of the committed file, and past its end (which grows it).
    FileId id = create("zeroed", cr::disposition::open);
    for (auto [from, to] :
         {std::pair<std::uint64_t, std::uint64_t>{MiB + 5, 2 * MiB}, {3 * MiB, 3 * MiB + 100}}) {
        wire::Writer in;
        in.u64(from).u64(to);
        smb2::ioctl::IoctlRequest req;
        req.input = in.take();
        req.file_id = id;
        req.ctl_code = smb2::ioctl::code::set_zero_data;
        ASSERT_EQ(ops_->ioctl(req, table_, ValidateNegotiate{}).status, ntstatus::success);
        auto& f = files["zeroed"];
        if (f.size() < to) f.resize(to, 0);
        std::fill(f.begin() + static_cast<std::ptrdiff_t>(from),
                  f.begin() + static_cast<std::ptrdiff_t>(to), 0);
    }
    close(id);
    auto log = bands_->store().ack()->snapshot();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 2].kind, AckRecord::Zero);
    EXPECT_EQ(log[log.size() - 2].offset, 3 * MiB);
    EXPECT_EQ(log[log.size() - 2].length, 100u);
    expect_bucket_matches(files);
}

TEST_F(DurabilityS3rver, ConcurrentWritersOfOneNewFileShareOneUpload) {
    const wire::Bytes a = pattern(MiB, 71), b = pattern(MiB, 72);
    const auto host = share_ / "shared";
    std::ofstream(host).close();  // made by its CREATE
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int i = 0; i < 2; ++i)
        writers.emplace_back([&, i] {
            const wire::Bytes& data = i == 0 ? a : b;
            // Below one part in all: the order of the writes never matters to the upload.
            for (int round = 0; round < 3; ++round)
                if (!bands_->write("shared", host, (2 * round + i) * MiB, data).ok()) ++failures;
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(bands_->finish("shared").ok());
    EXPECT_EQ(counter_->parts, 1) << "one upload took all six writes";
    wire::Bytes expected;
    for (int round = 0; round < 3; ++round) {
        expected.insert(expected.end(), a.begin(), a.end());
        expected.insert(expected.end(), b.begin(), b.end());
    }
    EXPECT_EQ(botocore({prefix_ + "/shared"}), std::vector<std::string>{digest(expected)});
    EXPECT_EQ(bands_->store().used(), 6 * MiB);
}

// An opening of a committed file asks the bucket for the object's length without holding the
// file; another session's handle that appends meanwhile and commits at its CLOSE changes both.
// The opening starts over: the share and the bucket keep every byte, the appended ones too.
TEST_F(DurabilityS3rver, AnOpeningOvertakenByAnotherHandlesCommitStartsOver) {
    const wire::Bytes base = pattern(6000, 124), head = pattern(100, 125), tail = pattern(3000, 126);
    put("f", base);
    FileId w = create("f", cr::disposition::open);
    const auto looking = counter_->hold_next("HEAD", prefix_ + "/f", true);
    auto writing =
        std::async(std::launch::async, [&] { return ops_->write(head, 0, w, 0, table_).status; });
    ASSERT_TRUE(counter_->wait_for_hold(looking));
    {
        HandleTable other;
        FileId id = create_in(other, "F", cr::disposition::open);
        EXPECT_EQ(ops_->write(tail, base.size(), id, 0, other).status, ntstatus::success);
        EXPECT_EQ(ops_->close(id, 0, other).status, ntstatus::success);
    }
    counter_->let_go(looking);
    EXPECT_EQ(writing.get(), ntstatus::success);
    close(w);
    wire::Bytes whole = base;
    std::copy(head.begin(), head.end(), whole.begin());
    whole.insert(whole.end(), tail.begin(), tail.end());
    expect_bucket_matches({{"f", whole}});
}

// Changes of names cut short by a kill, as the next start finds them: written down, made by the
// share or not. Each ends with the bucket holding every file's bytes under the name the file has.
TEST_F(DurabilityS3rver, ChangesCutShortAreFinishedAsTheShareMadeThem) {
    std::map<std::string, wire::Bytes> files;
    fs::create_directories(share_ / "D" / "in");
    int seed = 50;
    for (const char* name : {"moved", "stayed", "deleted", "kept", "D/one", "D/in/two", "replaced"}) {
        ++seed;
        files[name] = pattern(3000 + seed, seed);
        std::string smb = name;
        std::replace(smb.begin(), smb.end(), '/', '\\');
        put(smb, files[name]);
    }
    expect_bucket_matches(files);
    table_ = HandleTable();

    // The share made these: a file moved, a folder moved, a file moved over another, a removal.
    fs::rename(share_ / "moved", share_ / "moved now");
    write_down(1, "kind=move\nfrom=moved\nto=moved now\nfolder=0\n");
    fs::rename(share_ / "D", share_ / "E");
    write_down(2, "kind=move\nfrom=D\nto=E\nfolder=1\n");
    fs::rename(share_ / "stayed", share_ / "replaced");
    bands_->store().shrink(files["replaced"].size());
    write_down(3, "kind=move\nfrom=stayed\nto=replaced\nfolder=0\ntaken=" +
                      std::to_string(files["replaced"].size()) + "\n");
    fs::remove(share_ / "deleted");
    write_down(4, "kind=delete\nfrom=deleted\nto=\nfolder=0\n");
    // Never made: the kill came between the record and the share's own step.
    write_down(5, "kind=move\nfrom=kept\nto=elsewhere\nfolder=0\n");
    write_down(6, "kind=delete\nfrom=kept\nto=\nfolder=0\n");

    restart(false);
    EXPECT_EQ(bands_->intents_left(), 0u);
    files["moved now"] = files["moved"];
    files.erase("moved");
    files["E/one"] = files["D/one"];
    files["E/in/two"] = files["D/in/two"];
    files.erase("D/one");
    files.erase("D/in/two");
    files["replaced"] = files["stayed"];
    files.erase("stayed");
    files.erase("deleted");
    expect_bucket_matches(files);
}

// A kill while a rename waits for the bucket, a start without it, and a client making the old name
// again: the change keeps its names until the bucket answers, and then moves the bytes.
TEST_F(DurabilityS3rver, AChangeLeftForTheBucketKeepsItsNamesAcrossARestart) {
    const wire::Bytes bytes = pattern(3988, 61);
    put("sk_x", bytes);
    table_ = HandleTable();
    fs::rename(share_ / "sk_x", share_ / "sk_y");
    write_down(7, "kind=move\nfrom=sk_x\nto=sk_y\nfolder=0\n");

    restart(true);
    EXPECT_EQ(bands_->intents_left(), 1u);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(open_status("sk_x", cr::disposition::open_if), ntstatus::io_device_error);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(open_status("SK_Y", cr::disposition::open), ntstatus::io_device_error);
    EXPECT_FALSE(fs::exists(share_ / "sk_x"));
    // Another name is served meanwhile.
    EXPECT_EQ(open_status("other", cr::disposition::open_if), ntstatus::success);

    counter_->down = false;
    bands_->retry_commits();
    EXPECT_EQ(bands_->intents_left(), 0u);
    EXPECT_EQ(open_status("sk_x", cr::disposition::open_if), ntstatus::success);
    EXPECT_EQ(digest(get("sk_y", bytes.size())), digest(bytes));
    expect_bucket_matches({{"sk_x", {}}, {"sk_y", bytes}, {"other", {}}});
}

// A rename over a file while the bucket is away: the share's move stands (the replaced file is
// gone from it), and the bucket follows once it answers, the names kept until then.
TEST_F(DurabilityS3rver, AReplacingRenameTheBucketCannotFollowYetStands) {
    const wire::Bytes mover = pattern(7000, 62), target = pattern(9000, 63);
    put("mover", mover);
    put("target", target);
    // A handle kept open on the moving file: its READs never bring back the replaced file's
    // object, which still lies under the new name until the bucket follows.
    FileId kept = create("mover", cr::disposition::open);
    counter_->down = true;
    open_->set_wait_bound(std::chrono::milliseconds(300));
    EXPECT_EQ(rename_status("mover", "target", true), ntstatus::success);
    EXPECT_FALSE(fs::exists(share_ / "mover"));
    EXPECT_EQ(bands_->intents_left(), 1u);
    EXPECT_EQ(open_status("target", cr::disposition::open), ntstatus::io_device_error);
    counter_->down = false;
    EXPECT_EQ(ops_->read(kept, 0, 4096, 0, table_).status, ntstatus::io_device_error);
    bands_->retry_commits();
    EXPECT_EQ(bands_->intents_left(), 0u);
    EXPECT_EQ(digest(read_all(kept, mover.size())), digest(mover));
    close(kept);
    expect_bucket_matches({{"target", mover}});
}

// A folder moved onto a name below which the bucket still holds an older object (of a folder of
// that name the share no longer has), the move cut short by a kill and left for a bucket that is
// away at the start. Until the bucket has followed the move, what lies below the new name is not
// the moved file's: even with the bucket back, neither a READ's restage nor an opening of the
// moved file fetches it.
TEST_F(DurabilityS3rver, NothingBelowAFolderWhoseChangesWaitIsFetchedForItsFiles) {
    const wire::Bytes old = pattern(5000, 127), moved = pattern(5000, 128);
    fs::create_directories(share_ / "D");
    fs::create_directories(share_ / "X");
    put("D\\f", old);
    put("X\\f", moved);
    table_ = HandleTable();
    fs::remove(share_ / "D" / "f");
    fs::remove(share_ / "D");
    bands_->store().shrink(old.size());
    fs::rename(share_ / "X", share_ / "D");
    write_down(21, "kind=move\nfrom=X\nto=D\nfolder=1\n");

    restart(true);
    EXPECT_EQ(bands_->intents_left(), 1u);
    counter_->down = false;
    const fs::path file = share_ / "D" / "f";
    ASSERT_EQ(durability::staging_state(file), "bucket");
    {
        const int fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(bands_->restage("D/f", file, fd, 0, moved.size()).ok());
        ::close(fd);
    }
    EXPECT_FALSE(bands_->write("D/f", file, 0, pattern(10, 129)).ok());

    bands_->retry_commits();
    EXPECT_EQ(bands_->intents_left(), 0u);
    expect_bucket_matches({{"D/f", moved}});
}

// One change the bucket refuses for good does not keep the others, or the commits, waiting.
TEST_F(DurabilityS3rver, ARefusedChangeHoldsBackNoOther) {
    const wire::Bytes a = pattern(5000, 64), b = pattern(6000, 65), c = pattern(7000, 66);
    put("refused here", a);
    put("free", b);
    table_ = HandleTable();
    fs::remove(share_ / "refused here");
    write_down(8, "kind=delete\nfrom=refused here\nto=\nfolder=0\n");
    fs::rename(share_ / "free", share_ / "freed");
    write_down(9, "kind=move\nfrom=free\nto=freed\nfolder=0\n");
    restart(true);
    // A file whose commit fails while the bucket is away waits too.
    counter_->down = false;
    FileId id = create("late");
    write(id, c);
    counter_->down = true;
    EXPECT_EQ(ops_->close(id, 0, table_).status, ntstatus::io_device_error);

    counter_->down = false;
    counter_->refuse("refused%20here");
    for (int pass = 0; pass < 2; ++pass) bands_->retry_commits();
    EXPECT_EQ(bands_->intents_left(), 1u);
    EXPECT_EQ(bands_->backlog().files, 0u);
    EXPECT_EQ(keys(), (std::vector<std::string>{"freed", "late", "refused here"}));
    // Its name stays kept while it waits.
    EXPECT_EQ(open_status("refused here", cr::disposition::open_if), ntstatus::io_device_error);

    counter_->refuse("");
    bands_->retry_commits();
    EXPECT_EQ(bands_->intents_left(), 0u);
    expect_bucket_matches({{"freed", b}, {"late", c}});
}

// Whether a FLUSH may wait is told at once while a commit of its file waits for the bucket, so
// that the FLUSH's interim answer goes out before it waits.
TEST_F(DurabilityS3rver, WhetherAFlushWaitsIsToldWhileACommitWaitsForTheBucket) {
    FileId id = create("f");
    write(id, pattern(5000, 70));
    counter_->stall(true);
    auto closing = std::async(std::launch::async, [&] { return ops_->close(id, 0, table_).status; });
    ASSERT_TRUE(counter_->wait_for_stalled(1));
    EXPECT_GT(bands_->pending("f"), 0u);
    EXPECT_TRUE(counter_->wait_for_stalled(1)) << "telling it waited for the commit";
    counter_->stall(false);
    EXPECT_EQ(closing.get(), ntstatus::success);
    EXPECT_EQ(bands_->pending("f"), 0u);
}

// The commit of a file that failed, then a rename of another file onto it: the owed upload goes
// with the replaced file and never lands over the moved one.
TEST_F(DurabilityS3rver, AReplacedFilesOwedCommitGoesWithIt) {
    const wire::Bytes t = pattern(10000, 67), m = pattern(6000, 68);
    FileId id = create("t");
    write(id, t);
    counter_->down = true;
    EXPECT_EQ(ops_->close(id, 0, table_).status, ntstatus::io_device_error);
    counter_->down = false;
    put("m", m);
    EXPECT_EQ(rename_status("m", "t", true), ntstatus::success);
    bands_->retry_commits();
    EXPECT_EQ(bands_->backlog().files, 0u);
    expect_bucket_matches({{"t", m}});
}

// An overwriting open closed without a write leaves an empty file: the bucket's object is empty
// too, and the counter holds nothing for it.
TEST_F(DurabilityS3rver, AnOverwriteClosedWithoutAWriteEmptiesTheObject) {
    for (auto disposition : {cr::disposition::overwrite_if, cr::disposition::overwrite,
                             cr::disposition::supersede}) {
        put("f", pattern(5000, 69));
        close(create("f", disposition));
        expect_bucket_matches({{"f", {}}});
    }
}

// A commit that could not get its name within the bound (a rename of its folder waits for a
// stalled bucket) is owed: once the bucket answers it reaches it under the name the file has.
TEST_F(DurabilityS3rver, ACommitThatWaitedPastTheNameBoundIsOwed) {
    fs::create_directories(share_ / "D");
    put("D\\old", pattern(100, 70));
    const wire::Bytes bytes = pattern(2 * MiB + 5, 71);
    FileId f = create("D\\F");
    write(f, bytes);
    open_->set_wait_bound(std::chrono::milliseconds(300));
    // The usage object that the writes above changed is written before the stall, so that the
    // first call to stall is the rename's: it holds the names when the CLOSE comes.
    ASSERT_TRUE(bands_->store().settle_usage());
    counter_->stall(true);
    std::thread renaming([&] {
        HandleTable other;
        cr::CreateRequest req;
        req.name = "D";
        req.create_disposition = cr::disposition::open;
        req.create_options = cr::options::directory_file;
        req.desired_access = cr::access::maximum_allowed;
        auto a = ops_->create(req, other);
        ASSERT_EQ(a.status, ntstatus::success);
        FileId d{wire::load_u64(a.body.data() + 64), wire::load_u64(a.body.data() + 72)};
        EXPECT_EQ(ops_->set_info(SetInfoRequest{rename_buffer("E"), d, 0, smb2::info::type_file,
                                                smb2::info::file_class::rename},
                                 other)
                      .status,
                  ntstatus::success);
        ops_->close(d, 0, other);
    });
    EXPECT_TRUE(counter_->wait_for_stalled(1)) << "the rename's bucket call never came";
    EXPECT_EQ(ops_->close(f, 0, table_).status, ntstatus::io_device_error);
    EXPECT_EQ(bands_->backlog().files, 1u);
    counter_->stall(false);
    renaming.join();
    bands_->retry_commits();
    EXPECT_EQ(bands_->backlog().files, 0u);
    expect_bucket_matches({{"E/old", pattern(100, 70)}, {"E/F", bytes}});
}

// A key is at most 1024 bytes: names whose key would be longer are refused before anything is
// made, whether created, renamed to, or moved with their folder.
TEST_F(DurabilityS3rver, NamesTheBucketCannotKeyAreRefused) {
    const std::size_t room = 1024 - prefix_.size() - 1;
    // Folders of 99 characters (a component is at most 255 bytes), then a last name that fills
    // the key to its limit.
    std::string deep;
    for (char c = 'a'; c < 'j'; ++c) deep += (deep.empty() ? "" : "/") + std::string(99, c);
    fs::create_directories(share_ / deep);
    auto smb = [](std::string name) {
        std::replace(name.begin(), name.end(), '/', '\\');
        return name;
    };
    const std::string longest = deep + "/" + std::string(room - deep.size() - 1, 'n');
    put(smb(longest), pattern(10, 72));
    close(create("short", cr::disposition::open_if));
    cr::CreateRequest req;
    req.name = smb(longest + "x");
    req.create_disposition = cr::disposition::open_if;
    req.desired_access = cr::access::maximum_allowed;
    EXPECT_EQ(ops_->create(req, table_).status, ntstatus::name_too_long);
    req.create_options = cr::options::directory_file;
    EXPECT_EQ(ops_->create(req, table_).status, ntstatus::name_too_long);
    EXPECT_EQ(rename_status("short", smb(longest + "y"), false), ntstatus::name_too_long);
    // A folder whose contents would pass the limit under a longer name.
    fs::create_directories(share_ / "d" / deep);
    put(smb("d/" + deep + "/" + std::string(room - 3 - deep.size() - 1, 'm')), pattern(10, 73));
    EXPECT_EQ(rename_status("d", "dd", false, true), ntstatus::success);
    EXPECT_EQ(rename_status("dd", "ddd", false, true), ntstatus::name_too_long);
    EXPECT_EQ(keys().size(), 3u);
    EXPECT_FALSE(fs::exists(share_ / (longest + "x")));
}

// The counter's object lies under the prefix's key "_usage": no file or folder of the share takes
// that name, made or renamed to, and the counter's object stays the counter. The same name below
// a folder is another key, a name like any other.
TEST_F(DurabilityS3rver, NoFileOrFolderTakesTheCountersName) {
    put("a", pattern(3000, 75));
    fs::create_directories(share_ / "d");
    for (const std::uint8_t disposition : {cr::disposition::create, cr::disposition::open_if,
                                           cr::disposition::overwrite_if, cr::disposition::supersede})
        EXPECT_EQ(open_status("_usage", disposition), ntstatus::access_denied) << int(disposition);
    EXPECT_EQ(open_status("_usage", cr::disposition::create, cr::options::directory_file),
              ntstatus::access_denied);
    EXPECT_EQ(rename_status("a", "_usage", true), ntstatus::access_denied);
    EXPECT_EQ(rename_status("d", "_usage", true, true), ntstatus::access_denied);
    EXPECT_FALSE(fs::exists(share_ / "_usage"));
    EXPECT_TRUE(bands_->store().settle_usage());
    EXPECT_EQ(bands_->store().read_usage_object()->value_or(0), 3000u);
    put("d\\_usage", pattern(10, 76));
    EXPECT_EQ(keys(), (std::vector<std::string>{"a", "d/_usage"}));
    EXPECT_EQ(bands_->store().read_usage_object()->value_or(0), 3010u);
}

// A delete on close answers within the wait bound while the bucket stalls; the object goes once
// it answers, and the name stays kept until then.
TEST_F(DurabilityS3rver, ADeleteOnCloseAnswersWithinTheBoundWhileTheBucketStalls) {
    put("gone", pattern(4000, 74));
    open_->set_wait_bound(std::chrono::milliseconds(500));
    counter_->stall(true);
    FileId id = create("gone", cr::disposition::open);
    table_.get(id)->delete_on_close = true;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ops_->close(id, 0, table_).status, ntstatus::success);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    EXPECT_FALSE(fs::exists(share_ / "gone"));
    EXPECT_EQ(bands_->intents_left(), 1u);
    EXPECT_EQ(open_status("gone", cr::disposition::open_if), ntstatus::io_device_error);
    counter_->stall(false);
    for (int i = 0; i < 100 && bands_->intents_left() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(bands_->intents_left(), 0u);
    expect_bucket_matches({});
}

// A reader's CLOSE leaves a file another handle writes alone: it answers at once while the bucket
// stalls, and the writer's local copy keeps its bytes until the writer's own CLOSE commits them.
TEST_F(DurabilityS3rver, AReadersCloseLeavesTheWritersFileAlone) {
    const wire::Bytes bytes = pattern(3 * MiB, 75);
    FileId w = create("busy");
    write(w, bytes);
    counter_->stall(true);
    HandleTable reader;
    cr::CreateRequest req;
    req.name = "busy";
    req.create_disposition = cr::disposition::open;
    req.desired_access = cr::access::file_read_data;
    auto a = ops_->create(req, reader);
    ASSERT_EQ(a.status, ntstatus::success);
    FileId r{wire::load_u64(a.body.data() + 64), wire::load_u64(a.body.data() + 72)};
    EXPECT_EQ(ops_->read(r, 0, 4096, 0, reader).status, ntstatus::success);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ops_->close(r, 0, reader).status, ntstatus::success);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    EXPECT_EQ(durability::staging_state(share_ / "busy"), "open");
    counter_->stall(false);
    write(w, pattern(10, 76), bytes.size());
    close(w);
    wire::Bytes whole = bytes;
    const wire::Bytes tail = pattern(10, 76);
    whole.insert(whole.end(), tail.begin(), tail.end());
    expect_bucket_matches({{"busy", whole}});
}

// The first READ of an emptied file asks the bucket for its own range and is answered from it,
// while the rest of the file waits for the bucket; the rest then comes back behind it, with no
// READ asking.
TEST_F(DurabilityS3rver, TheFirstReadOfAnEmptiedFileWaitsOnlyForItsOwnBytes) {
    const wire::Bytes data = pattern(20 * MiB + 5, 31);
    put("big", data);
    const fs::path host = share_ / "big";
    ASSERT_EQ(durability::staging_state(host), "bucket");
    FileId id = create("big", cr::disposition::open);

    counter_->gate.close(MiB);
    auto a = read_before_the_gate(id, 4096, 65536);
    ASSERT_EQ(a.status, ntstatus::success);
    ASSERT_EQ(wire::load_u32(a.body.data() + 4), 65536u);
    EXPECT_TRUE(std::equal(a.body.begin() + 16, a.body.end(), data.begin() + 4096));

    // The rest is on its way, held at the gate; once the bucket answers it comes back whole.
    EXPECT_TRUE(counter_->gate.holding(1)) << "nothing brings the rest of the file back";
    EXPECT_EQ(durability::staging_state(host), "bucket");
    counter_->gate.open();
    for (int i = 0; i < 300 && durability::staging_state(host) == "bucket"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(durability::staging_state(host), "");
    const std::string local = temp_.read("share/big");
    EXPECT_EQ(digest(wire::Bytes(local.begin(), local.end())), digest(data));
    close(id);
}

// A file renamed while its bytes come back behind a READ: nothing asked for under the old name
// once the rename is done lands in it, whatever another file keeps under that name now.
TEST_F(DurabilityS3rver, AFileRenamedWhileItComesBackNeverTakesTheBytesOfTheFileUnderItsOldName) {
    const wire::Bytes mine = pattern(5 * MiB, 41), other = pattern(6 * MiB + 7, 42);
    put("x", mine);
    // Pieces from 2 MiB up to the end of `mine` wait at the gate; the commit of `other` checks its
    // tail past them.
    counter_->gate.close(2 * MiB, 5 * MiB);
    FileId id = create("x", cr::disposition::open);
    ASSERT_EQ(read_before_the_gate(id, 0, 65536).status, ntstatus::success);
    close(id);
    // The piece at 2 MiB comes; the one at 3 MiB is on its way, held.
    ASSERT_TRUE(counter_->gate.holding(1));
    counter_->gate.let_through(1);
    ASSERT_TRUE(counter_->gate.holding(1));

    auto renamed = std::async(std::launch::async, [&] {
        FileId from = create("x", cr::disposition::open);
        auto status = ops_->set_info(SetInfoRequest{rename_buffer("y"), from, 0,
                                                    smb2::info::type_file,
                                                    smb2::info::file_class::rename},
                                     table_)
                          .status;
        close(from);
        return status;
    });
    // A rename that waits for the piece on its way under the old name gets it once it comes.
    if (renamed.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready)
        counter_->gate.let_through(1);
    ASSERT_EQ(renamed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(renamed.get(), ntstatus::success);
    // Another file under the old name, and then the bucket answers whatever still waits.
    put("x", other);
    counter_->gate.open();

    EXPECT_EQ(digest(get("y", mine.size())), digest(mine));
    EXPECT_EQ(digest(get("x", other.size())), digest(other));
    expect_bucket_matches({{"x", other}, {"y", mine}});
}
// A handle kept open on an emptied file while other sessions change its name: one writes down a
// rename of a new version over it (refused in the end, the file being open), another renames the
// file itself and waits behind the first, and the bucket takes more than a second to follow the
// rename. A READ through the kept handle asked meanwhile waits for the rename and answers the
// file's bytes from its new name.
TEST_F(DurabilityS3rver, AReadThroughAKeptHandleWaitsForARenameOfItsFileWhateverTheBucketsPace) {
    const wire::Bytes bytes = pattern(256 * 1024, 43);
    put("target", bytes);
    ASSERT_EQ(durability::staging_state(share_ / "target"), "bucket");
    FileId kept = create("target", cr::disposition::open);
    auto mover = std::make_unique<FileOps>(FileOps::with_bands("BrantelTM", share_, bands_, open_));
    HandleTable movers;
    cr::CreateRequest req;
    req.name = "target";
    req.create_disposition = cr::disposition::open;
    req.desired_access = cr::access::maximum_allowed;
    auto opened = mover->create(req, movers);
    ASSERT_EQ(opened.status, ntstatus::success);
    const FileId moving{wire::load_u64(opened.body.data() + 64), wire::load_u64(opened.body.data() + 72)};

    // The new version's rename holds both names and is written down.
    auto replacing = open_->names()->acquire({"tmp", "target"}, handles::NameLocks::Mode::Change,
                                             handles::NameLocks::Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(replacing);
    const std::uint64_t change = bands_->begin_move("tmp", "target", false, share_ / "target");
    // Until `n` holds are granted or asked for (a guard of 20 s against a wait that never comes).
    const auto queued = [&](std::size_t n) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (open_->names()->size() < n && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(open_->names()->size(), n);
    };
    auto renamed = std::async(std::launch::async, [&] {
        return mover->set_info(SetInfoRequest{rename_buffer("moved"), moving, 0, smb2::info::type_file,
                                              smb2::info::file_class::rename},
                               movers)
            .status;
    });
    queued(2);
    auto read = std::async(std::launch::async, [&] { return ops_->read(kept, 0, 65536, 0, table_); });
    queued(3);
    // The rename onto the kept file ends without moving anything; the file's own rename goes on,
    // and the bucket's part of it waits.
    counter_->stall(true);
    bands_->undo_change(change);
    replacing.reset();
    EXPECT_TRUE(counter_->wait_for_stalled(1)) << "the rename never reached the bucket";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    counter_->stall(false);

    EXPECT_EQ(renamed.get(), ntstatus::success);
    auto a = read.get();
    ASSERT_EQ(a.status, ntstatus::success);
    ASSERT_EQ(wire::load_u32(a.body.data() + 4), 65536u);
    EXPECT_TRUE(std::equal(a.body.begin() + 16, a.body.end(), bytes.begin()));
    EXPECT_EQ(digest(read_all(kept, bytes.size())), digest(bytes));
    close(kept);
    EXPECT_EQ(mover->close(moving, 0, movers).status, ntstatus::success);
    expect_bucket_matches({{"moved", bytes}});
}

// Two sessions changing one file at once, each with handles of its own, cutting it, growing it
// and closing while the other may still be changing it: whatever order their steps take, the
// last CLOSE leaves the bucket with the file's bytes, and the counter with their number.
TEST_F(DurabilityS3rver, WritersOfOneFileClosingInAnyOrderLeaveItsBytesInTheBucket) {
    put("f", pattern(20000, 80));
    std::atomic<std::uint32_t> faults{0};
    for (int round = 0; round < 60; ++round) {
        std::barrier start(2);
        auto session = [&](int s) {
            auto ops = std::make_unique<FileOps>(FileOps::with_bands("BrantelTM", share_, bands_, open_));
            HandleTable table;
            cr::CreateRequest req;
            req.name = "f";
            req.create_disposition = cr::disposition::open_if;
            req.desired_access = cr::access::maximum_allowed;
            start.arrive_and_wait();
            auto a = ops->create(req, table);
            if (a.status != ntstatus::success) return;
            FileId id{wire::load_u64(a.body.data() + 64), wire::load_u64(a.body.data() + 72)};
            wire::Writer w;
            w.u64(static_cast<std::uint64_t>((round * 7 + s * 13) % 5) * 3000);
            if (ops->set_info(SetInfoRequest{w.take(), id, 0, smb2::info::type_file,
                                             smb2::info::file_class::end_of_file},
                              table)
                    .status != ntstatus::success)
                ++faults;
            if (s == 1) (void)ops->write(pattern(700, round), 100, id, 0, table);
            if (ops->close(id, 0, table).status != ntstatus::success) ++faults;
        };
        std::thread one(session, 0), two(session, 1);
        one.join();
        two.join();
        const std::uint64_t size = fs::file_size(share_ / "f");
        auto head = client_->head_object(prefix_ + "/f");
        ASSERT_TRUE(head.ok());
        ASSERT_EQ(head->value_or(UINT64_MAX), size) << "round " << round;
        ASSERT_EQ(bands_->store().used(), size) << "round " << round;
    }
    EXPECT_EQ(faults.load(), 0u);
}

// A delete the bucket carried out whose answer never came is tried again and finds no object:
// the bytes the file held still leave the counter, once.
TEST_F(DurabilityS3rver, ADeleteWhoseAnswerWasLostLeavesTheCounterOnce) {
    put("kept", pattern(3000, 81));
    put("gone", pattern(5000, 82));
    counter_->lose_answers("DELETE", "/gone");
    FileId id = create("gone", cr::disposition::open);
    table_.get(id)->delete_on_close = true;
    close(id);
    EXPECT_EQ(bands_->intents_left(), 1u);
    counter_->lose_answers("", "");
    bands_->retry_commits();
    EXPECT_EQ(bands_->intents_left(), 0u);
    expect_bucket_matches({{"kept", pattern(3000, 81)}});
}

// Two renames written down one after the other (x to y, then y to z), the first refused by the
// bucket for a while: the second waits for it, so the bytes end under the last name.
TEST_F(DurabilityS3rver, AChangeWaitsForAnEarlierChangeOfItsNames) {
    const wire::Bytes bytes = pattern(5000, 94);
    put("mv_one", bytes);
    table_ = HandleTable();
    fs::rename(share_ / "mv_one", share_ / "mv_three");
    write_down(21, "kind=move\nfrom=mv_one\nto=mv_two\nfolder=0\n");
    write_down(22, "kind=move\nfrom=mv_two\nto=mv_three\nfolder=0\n");

    restart(true);
    counter_->down = false;
    counter_->refuse("mv_one");
    bands_->retry_commits();
    EXPECT_EQ(bands_->intents_left(), 2u);

    counter_->refuse("");
    for (int pass = 0; pass < 2; ++pass) bands_->retry_commits();
    EXPECT_EQ(bands_->intents_left(), 0u);
    expect_bucket_matches({{"mv_three", bytes}});
}

// A handle that may only append: what it appended is committed at its CLOSE.
TEST_F(DurabilityS3rver, AnAppendOnlyHandlesCloseCommitsWhatItAppended) {
    const wire::Bytes first = pattern(1000, 90), more = pattern(500, 91);
    put("log", first);
    FileId id = create("log", cr::disposition::open, false,
                       cr::access::file_append_data | kReadAttributes);
    write(id, more, first.size());
    close(id);
    wire::Bytes whole = first;
    whole.insert(whole.end(), more.begin(), more.end());
    expect_bucket_matches({{"log", whole}});
}

// A file left open by a kill below a folder whose move still waits for the bucket at the start:
// it is owed, and committed under its new name once the move is finished.
TEST_F(DurabilityS3rver, AFileLeftOpenBelowAWaitingChangeIsCommittedAfterIt) {
    fs::create_directories(share_ / "D");
    const wire::Bytes bytes = pattern(6000, 93);
    FileId id = create("D\\f");
    write(id, bytes);
    table_ = HandleTable();
    fs::rename(share_ / "D", share_ / "E");
    write_down(11, "kind=move\nfrom=D\nto=E\nfolder=1\n");

    restart(true);
    EXPECT_EQ(bands_->intents_left(), 1u);
    counter_->down = false;
    for (int pass = 0; pass < 3; ++pass) bands_->retry_commits();
    EXPECT_EQ(bands_->intents_left(), 0u);
    expect_bucket_matches({{"E/f", bytes}});
}

// A CLOSE that looked up its file's name before a rename of its folder held the folder, and
// whose wait for the name ran out once the folder had moved: the commit is owed under the name
// the file has now, and reaches the bucket there.
TEST_F(DurabilityS3rver, ACommitWhoseWaitEndedAfterItsFolderMovedIsOwedUnderTheNewName) {
    fs::create_directories(share_ / "D");
    const wire::Bytes old = pattern(100, 95), bytes = pattern(MiB + 7, 96);
    put("D\\old", old);
    FileId f = create("D\\n");
    write(f, bytes);
    // A command that uses the folder's other file (a READ waiting for its bytes) keeps the rename
    // from moving the folder until it ends.
    FileId o = create("D\\old", cr::disposition::open);
    auto reading = std::make_unique<std::shared_lock<std::shared_timed_mutex>>(
        table_.get(o)->object->use);
    open_->set_wait_bound(std::chrono::milliseconds(2000));
    counter_->stall(true);
    auto renamed = rename_elsewhere("D", "E");
    const auto names = open_->names();
    wait_until([&] { return names->would_wait({"D/n"}, handles::NameLocks::Mode::Use); });
    auto closed = std::async(std::launch::async, [&] { return ops_->close(f, 0, table_).status; });
    // The CLOSE waits behind the rename for the name it looked up; then the folder moves, and
    // the rename waits for the bucket.
    wait_until([&] { return names->size() == 2; });
    reading.reset();
    counter_->wait_for_stalled(1);
    EXPECT_EQ(closed.get(), ntstatus::io_device_error);
    EXPECT_EQ(bands_->backlog().files, 1u);
    counter_->stall(false);
    EXPECT_EQ(renamed.get(), ntstatus::success);
    close(o);
    bands_->retry_commits();
    EXPECT_EQ(bands_->backlog().files, 0u);
    expect_bucket_matches({{"E/old", old}, {"E/n", bytes}});
}

// An open file that a rename found under neither of its names (it came into the map as the
// rename ran) stands under its old name. Its commit handed over under the name the file has now
// goes there, and the retries send it there; the file moved itself or with its folder.
TEST_F(DurabilityS3rver, ACommitHandedOverUnderTheFilesNewNameTakesItsOpenFileThere) {
    struct Case {
        const char* from;
        const char* to;
        const char* host_from;  // what the share moved
        const char* host_to;
    };
    const Case cases[] = {{"D/n", "E/n", "D", "E"}, {"m", "m2", "m", "m2"}};
    std::map<std::string, wire::Bytes> files;
    int seed = 130;
    fs::create_directories(share_ / "D");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        const wire::Bytes bytes = pattern(4000, ++seed);
        std::ofstream(share_ / c.from).flush();
        durability::mark_new(share_ / c.from);
        ASSERT_TRUE(bands_->write(c.from, share_ / c.from, 0, bytes).ok());
        fs::rename(share_ / c.host_from, share_ / c.host_to);
        EXPECT_TRUE(bands_->defer(c.to, share_ / c.to));
        bands_->retry_commits();
        EXPECT_EQ(bands_->backlog().files, 0u);
        files[c.to] = bytes;
    }
    expect_bucket_matches(files);
}

// A deleting CLOSE whose removal cannot get the file's name within the bound (a rename of its
// folder waits for a stalled bucket) keeps the file, and the bytes it wrote are owed and reach
// the bucket under the file's new name. The delete asked on open or through SET_INFO alike.
TEST_F(DurabilityS3rver, ARemovalThatGivesUpLeavesTheFilesUnsentBytesOwed) {
    open_->set_wait_bound(std::chrono::milliseconds(300));
    std::map<std::string, wire::Bytes> files;
    for (const bool through_set_info : {false, true}) {
        const std::string folder = through_set_info ? "S" : "C";
        SCOPED_TRACE(folder);
        fs::create_directories(share_ / folder);
        const wire::Bytes old = pattern(5000, 97), mine = pattern(3000, through_set_info ? 98 : 99);
        put(folder + "\\f", old);
        FileId w = create(folder + "\\f", cr::disposition::open);
        if (through_set_info)
            ASSERT_EQ(ops_->set_info(SetInfoRequest{wire::Bytes{1}, w, 0, smb2::info::type_file,
                                                    smb2::info::file_class::disposition},
                                     table_)
                          .status,
                      ntstatus::success);
        else
            table_.get(w)->delete_on_close = true;
        write(w, mine);
        counter_->stall(true);
        auto renamed = rename_elsewhere(folder, folder + "x");
        counter_->wait_for_stalled(1);
        EXPECT_EQ(ops_->close(w, 0, table_).status, ntstatus::io_device_error);
        EXPECT_TRUE(fs::exists(share_ / (folder + "x") / "f"));
        EXPECT_EQ(bands_->backlog().files, 1u);
        counter_->stall(false);
        EXPECT_EQ(renamed.get(), ntstatus::success);
        bands_->retry_commits();
        EXPECT_EQ(bands_->backlog().files, 0u);
        wire::Bytes whole = old;
        std::copy(mine.begin(), mine.end(), whole.begin());
        files[folder + "x/f"] = whole;
    }
    expect_bucket_matches(files);
}

// A writer's CLOSE commits what it wrote while another handle that may write stays open; what
// that handle writes later its own CLOSE commits.
TEST_F(DurabilityS3rver, AWritersCloseCommitsWhileAnotherWriterStaysOpen) {
    const wire::Bytes bytes = pattern(2 * MiB, 100), tail = pattern(10, 101);
    FileId w1 = create("f");
    FileId w2 = create("f", cr::disposition::open);
    write(w1, bytes);
    close(w1);
    EXPECT_EQ(bands_->backlog().files, 0u);
    auto head = client_->head_object(prefix_ + "/f");
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->value_or(0), bytes.size());
    write(w2, tail, bytes.size());
    close(w2);
    wire::Bytes whole = bytes;
    whole.insert(whole.end(), tail.begin(), tail.end());
    expect_bucket_matches({{"f", whole}});
}

// A file made by a handle that may not write it is committed, empty, at that handle's CLOSE.
TEST_F(DurabilityS3rver, AFileMadeByAHandleThatMayNotWriteIsCommittedAtItsClose) {
    close(create("read", cr::disposition::create, false, cr::access::file_read_data));
    close(create("attributes", cr::disposition::open_if, false, kReadAttributes));
    EXPECT_EQ(durability::staging_state(share_ / "read"), "");
    expect_bucket_matches({{"attributes", {}}, {"read", {}}});
}

// A commit owed by a CLOSE stays owed when another handle writes the file: the status keeps
// counting it, and the retries send it while that handle stays open; that handle's own CLOSE
// commits what it wrote later.
TEST_F(DurabilityS3rver, AnOwedCommitStaysOwedWhileANewHandleWritesTheFile) {
    const wire::Bytes bytes = pattern(3000, 110), more = pattern(500, 111), tail = pattern(20, 112);
    FileId w = create("f");
    write(w, bytes);
    counter_->down = true;
    EXPECT_EQ(ops_->close(w, 0, table_).status, ntstatus::io_device_error);
    EXPECT_EQ(bands_->backlog().files, 1u);
    FileId n = create("f", cr::disposition::open);
    write(n, more, 1000);
    EXPECT_EQ(bands_->backlog().files, 1u);
    EXPECT_EQ(bands_->backlog().bytes, bytes.size());
    counter_->down = false;
    bands_->retry_commits();
    EXPECT_EQ(bands_->backlog().files, 0u);
    wire::Bytes whole = bytes;
    std::copy(more.begin(), more.end(), whole.begin() + 1000);
    auto head = client_->head_object(prefix_ + "/f");
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->value_or(0), whole.size());
    write(n, tail, whole.size());
    close(n);
    whole.insert(whole.end(), tail.begin(), tail.end());
    expect_bucket_matches({{"f", whole}});
}
