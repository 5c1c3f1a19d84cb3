/*
 * Prepares inputs for the APFS tests and produces two independent views of a volume's tree. Images
 * are written either whole or cut into the band files of a sparse bundle. list_tree walks a volume
 * with the reader under test, while fsapfsinfo_trees runs an outside tool and parses its output;
 * both give paths such as "/dir/name", so the lists can be compared. Failures here mostly show up
 * as empty or shortened results rather than errors.
 */
#include "daemon/index/tests/apfs_test_support.hpp"

#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "daemon/index/band_sources.hpp"

namespace brantel_apfs_test {

// A file that cannot be opened gives an empty vector, so callers should check the size before
// using the bytes.
Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_image(const std::filesystem::path& path, const Bytes& image) {
    brantel_index_test::write_file(path, image);
}

void write_bundle(const std::filesystem::path& bundle, const Bytes& image,
                  std::uint64_t band_size) {
    std::filesystem::create_directories(bundle / "bands");
    // The stream is a temporary and closes at the end of this statement, so the property list is
    // complete before any band is written.
    std::ofstream(bundle / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        << "\t<key>band-size</key>\n\t<integer>" << band_size << "</integer>\n"
        << "\t<key>bundle-backingstore-version</key>\n\t<integer>1</integer>\n"
        << "</dict>\n</plist>\n";
    // band_size must not be zero, or the loop would not advance. An image of 10000 bytes with
    // bands of 4096 gives parts of 4096, 4096 and 1808 bytes.
    for (std::uint64_t at = 0, band = 0; at < image.size(); at += band_size, ++band) {
        const std::uint64_t n = std::min<std::uint64_t>(band_size, image.size() - at);
        bool zero = true;
        for (std::uint64_t i = 0; i < n && zero; ++i) zero = image[at + i] == 0;
        // The band number still advances, so a skipped band leaves a gap in the file names and
        // later bands keep their place.
        if (zero) continue;
        Bytes part(image.begin() + static_cast<std::ptrdiff_t>(at),
                   image.begin() + static_cast<std::ptrdiff_t>(at + n));
        brantel_index_test::write_file(
            bundle / "bands" / brantel_daemon::index::walker::band_file_name(band), part);
    }
}

std::vector<std::string> list_tree(const apfs::volume::ApfsVolume& volume) {
    using namespace apfs::walk;
    NodeCache cache;
    std::vector<std::string> out;
    auto root = volume.find_child(cache, 1, "root");
    if (!root.ok() || !*root) return out;
    // A std::function is used because the lambda has to call itself by name.
    std::function<void(std::uint64_t, const std::string&)> visit = [&](std::uint64_t id,
                                                                       const std::string& at) {
        auto cursor = volume.seek(cache, id, kDirRecord);
        if (!cursor.ok() || !*cursor) return;
        std::vector<DirRecord> children;
        while (true) {
            auto rec = volume.step(cache, **cursor);
            if (!rec.ok() || !*rec) break;
            auto key = fs_key((*rec)->key);
            // Records are sorted by id and type, so the first one with another pair marks the end
            // of this folder.
            if (!key.ok() || *key != FsKey{id, kDirRecord}) break;
            if (auto d = dir_record((*rec)->key, (*rec)->value)) children.push_back(*d);
        }
        // Children are collected before descending, so this folder's cursor is finished with by
        // the time deeper visits use the shared cache.
        for (const DirRecord& d : children) {
            out.push_back(at + "/" + d.name);
            if (d.is_directory()) visit(d.file_id, at + "/" + d.name);
        }
    };
    visit(**root, "");
    return out;
}

CommandRun run(const std::string& command) {
    CommandRun r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int status = ::pclose(p);
    // A command ended by a signal has no exit code and reports -1, the same as one that could not
    // be started.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool have_tool(const std::string& path) {
    return std::filesystem::exists(path);
}

std::vector<std::vector<std::string>> fsapfsinfo_trees(const std::filesystem::path& image) {
    const CommandRun r = run(fmt::format("/usr/bin/fsapfsinfo -H '{}'", image.string()));
    std::vector<std::vector<std::string>> out;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        // Lines look like "/{volume-uuid}/path"; the volume's own line ends in "/".
        if (line.size() < 2 || line[0] != '/' || line[1] != '{') continue;
        const auto close = line.find("}/");
        if (close == std::string::npos) continue;
        // Keeps the slash after the closing brace: "/{uuid}/a/b" becomes "/a/b", and the volume's
        // own line becomes "/", which opens a new list.
        const std::string rest = line.substr(close + 1);
        if (rest == "/") {
            out.emplace_back();
        } else if (!out.empty()) {
            out.back().push_back(rest);
        }
    }
    return out;
}

}  // namespace brantel_apfs_test
