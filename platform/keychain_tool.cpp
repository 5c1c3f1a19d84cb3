/*
 * Carries out the keychain commands of the macOS security tool on JSON files in one private
 * folder. tool_main takes a single command from its arguments, or with -i one per input line,
 * which split_line cuts into words. Either way parse_command builds a Command, Store::open checks
 * the folder and execute does the work. execute holds the folder's lock from before load until
 * after save, so that two runs cannot overwrite each other's changes. Errors travel up as Result
 * values to the function that prints them and returns the exit status.
 */
#include "platform/keychain_tool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/wire.hpp"
#include "base/durable_file.hpp"

namespace brantel_platform::keychain_tool {
namespace {

using brantel_engine::Err;

constexpr std::string_view kNotFound = "The specified item could not be found in the keychain.";
constexpr std::string_view kDuplicate = "The specified item already exists in the keychain.";

std::string os_text(int e) {
    return std::strerror(e);
}

bool is_find(Verb v) {
    return v == Verb::FindGeneric || v == Verb::FindInternet;
}
bool is_add(Verb v) {
    return v == Verb::AddGeneric || v == Verb::AddInternet;
}
// Decides which class of row a verb works on, and whether -r is accepted for it.
bool is_internet(Verb v) {
    return v == Verb::FindInternet || v == Verb::AddInternet || v == Verb::DeleteInternet;
}

std::string_view verb_name(Verb v) {
    switch (v) {
        case Verb::FindGeneric:
            return "find-generic-password";
        case Verb::AddGeneric:
            return "add-generic-password";
        case Verb::DeleteGeneric:
            return "delete-generic-password";
        case Verb::FindInternet:
            return "find-internet-password";
        case Verb::AddInternet:
            return "add-internet-password";
        case Verb::DeleteInternet:
            return "delete-internet-password";
    }
    // Reached only by a value outside the enumeration; the switch covers each named verb.
    return "";
}

// An option that was not given matches every row, so a find with no options takes the first row of
// its class. The class itself must agree: a generic command cannot see internet rows.
bool matches(const Row& row, const Command& c) {
    if ((row.cls == RowClass::Internet) != is_internet(c.verb)) return false;
    if (c.account && row.account != *c.account) return false;
    if (c.service && row.service != *c.service) return false;
    if (c.protocol && row.protocol != *c.protocol) return false;
    return true;
}

// Any permission bit for group or others fails: 0600 & 077 is 0, while 0640 & 077 leaves 040. The
// owner is compared with the effective user, so a run as another user is refused even if it could
// read the file.
bool secure_owner_only(const struct stat& st) {
    return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string usage_text() {
    return "usage: security [-i] command [options] [keychain]\n"
           "    find-generic-password [-a account] [-s service] [-w] [keychain]\n"
           "    add-generic-password [-U] -a account -s service -w password [keychain]\n"
           "    delete-generic-password [-a account] [-s service] [keychain]\n"
           "    find-internet-password [-a account] [-s server] [-r protocol] [-w] [keychain]\n"
           "    add-internet-password [-U] -a account -s server [-r protocol] -w password "
           "[keychain]\n"
           "    delete-internet-password [-a account] [-s server] [-r protocol] [keychain]\n"
           "  -i reads commands from standard input, one per line; the tool never echoes them.\n";
}

// Reads the verb, then two-character options, then at most one keychain word. Error texts name the
// verb and the usage only and end in a line feed, so tool_main prints them as they are.
brantel_engine::Result<Command, std::string> parse_command(const std::vector<std::string>& words) {
    if (words.empty()) return Err{usage_text()};
    Command c;
    const std::string& v = words[0];
    if (v == "find-generic-password")
        c.verb = Verb::FindGeneric;
    else if (v == "add-generic-password")
        c.verb = Verb::AddGeneric;
    else if (v == "delete-generic-password")
        c.verb = Verb::DeleteGeneric;
    else if (v == "find-internet-password")
        c.verb = Verb::FindInternet;
    else if (v == "add-internet-password")
        c.verb = Verb::AddInternet;
    else if (v == "delete-internet-password")
        c.verb = Verb::DeleteInternet;
    else
        return Err{"security: unknown command\n" + usage_text()};

    std::size_t i = 1;
    // Takes the word after the option, whatever it looks like, so a password of "-a" is accepted
    // as a value. It leaves i on that value and the loop's ++i steps past it: in {verb, -a, bob,
    // -w}, i goes from 1 to 2 here and the loop goes on at 3. Without a following word the option
    // is bad.
    auto value = [&](std::optional<std::string>& slot) -> bool {
        if (i + 1 >= words.size()) return false;
        slot = words[++i];
        return true;
    };
    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        // The first word that is not a dash and one character ends the options; it is then taken
        // as the keychain name, and options after it count as too many arguments.
        if (w.size() != 2 || w[0] != '-') break;
        bool ok = true;
        switch (w[1]) {
            case 'a':
                ok = value(c.account);
                break;
            case 's':
                ok = value(c.service);
                break;
            case 'r':
                // The order of the && matters: for a generic verb the option fails before a value
                // is consumed.
                ok = is_internet(c.verb) && value(c.protocol);
                break;
            case 'U':
                ok = is_add(c.verb);
                c.update = true;
                break;
            case 'w':
                // -w has two meanings: for a find it is a flag that prints the password, for an
                // add it takes the password as its value, and for a delete it is an error.
                if (is_find(c.verb))
                    c.print_password = true;
                else
                    ok = is_add(c.verb) && value(c.password);
                break;
            default:
                ok = false;
        }
        // Words are never repeated back: one of them may be a secret in the wrong place.
        if (!ok)
            return Err{"security: " + std::string(verb_name(c.verb)) + ": bad option\n" +
                       usage_text()};
    }
    if (i < words.size()) c.keychain = words[i++];
    if (i < words.size())
        return Err{"security: " + std::string(verb_name(c.verb)) + ": too many arguments\n" +
                   usage_text()};
    // execute dereferences these three optionals for an add without a check of its own, so they
    // must be present here. An empty value still counts as given.
    if (is_add(c.verb) && (!c.account || !c.service || !c.password))
        return Err{"security: " + std::string(verb_name(c.verb)) +
                   ": -a, -s and -w are required\n" + usage_text()};
    return c;
}

// Splits a line much as a shell does. Quoted and bare pieces that touch join into one word, so
// 'a'\''b' gives a'b, the form that keychain_client's quote writes. An unclosed quote or a final
// backslash fails the whole line, and the error text does not repeat the line, which may hold a
// secret.
brantel_engine::Result<std::vector<std::string>, std::string> split_line(std::string_view line) {
    std::vector<std::string> words;
    std::string cur;
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char ch = line[i];
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
            if (in_word) words.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // word is collected.
            cur.clear();
            in_word = false;
            continue;
        }
        // Set before the character is examined, so that '' yields an empty word instead of
        // vanishing.
        in_word = true;
        if (ch == '\'') {
            // Between single quotes everything is literal, backslashes too, so the next single
            // quote is the end.
            auto end = line.find('\'', i + 1);
            if (end == std::string_view::npos) return Err{std::string("unterminated quote")};
            cur.append(line.substr(i + 1, end - i - 1));
            i = end;
        } else if (ch == '"') {
            std::size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                // In double quotes a backslash escapes only a double quote or another backslash
                // and is dropped; before any other character it stays. Thus "a\"b" gives a"b,
                // while "a\n" keeps both the backslash and the n.
                if (line[j] == '\\' && j + 1 < line.size() &&
                    (line[j + 1] == '"' || line[j + 1] == '\\'))
                    ++j;
                cur += line[j];
            }
            if (j >= line.size()) return Err{std::string("unterminated quote")};
            i = j;
        } else if (ch == '\\') {
            if (i + 1 >= line.size()) return Err{std::string("dangling backslash")};
            cur += line[++i];
        } else {
            cur += ch;
        }
    }
    if (in_word) words.push_back(std::move(cur));
    return words;
}

// Reduces a path to its last component, which becomes the file name inside the store folder:
// /Library/Keychains/x.keychain gives x.keychain. The folder part is discarded, so the same name
// under two folders means the same keychain.
std::optional<std::string> keychain_name(std::string_view argument) {
    auto slash = argument.rfind('/');
    std::string_view name = slash == std::string_view::npos ? argument : argument.substr(slash + 1);
    // Refusing a leading dot rules out "." and ".." and also ".lock", the store's own lock file. A
    // trailing slash leaves an empty name and is refused as well.
    if (name.empty() || name.size() > 200 || name[0] == '.') return std::nullopt;
    for (char ch : name) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
        if (!ok) return std::nullopt;
    }
    return std::string(name);
}

Store::Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

// Creates the folder when it is missing, but judges an existing one by the same test, so a folder
// open to group or others is an error and is not repaired.
brantel_engine::Result<Store, StoreError> Store::open(const std::filesystem::path& dir) {
    std::error_code ec;
    // The error code is not examined: if the parents could not be made, the mkdir below fails and
    // reports the reason.
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Err{StoreError{
            kExitFailure, "cannot create keychain folder " + dir.string() + ": " + os_text(errno)}};
    struct stat st {};
    // lstat does not follow a link, so a symbolic link at this path fails the folder test even
    // when it points to a suitable folder.
    if (::lstat(dir.c_str(), &st) != 0)
        return Err{StoreError{kExitFailure, "cannot examine keychain folder " + dir.string() +
                                                ": " + os_text(errno)}};
    if (!S_ISDIR(st.st_mode) || !secure_owner_only(st))
        return Err{StoreError{kExitFailure, "keychain folder " + dir.string() +
                                                " is not a folder that only its owner can enter"}};
    return Store(dir);
}

// One lock serves all keychains in the folder, and it sits in its own file, so it can be taken
// before any keychain file exists. The call waits without a time limit. flock is advisory: it
// holds back only processes that take it too.
brantel_engine::Result<Store::Lock, StoreError> Store::lock() const {
    auto path = dir_ / ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return Err{StoreError{kExitFailure, "cannot open keychain lock: " + os_text(errno)}};
    while (::flock(fd, LOCK_EX) != 0) {
        // A signal may interrupt the wait; only other errors give up. errno is saved first because
        // close may change it.
        if (errno != EINTR) {
            int e = errno;
            ::close(fd);
            return Err{StoreError{kExitFailure, "cannot lock keychain: " + os_text(e)}};
        }
    }
    return Lock(fd);
}

// The caller should hold the lock. A missing file is an empty keychain, so the first add needs no
// separate creation step, whereas a file that cannot be read in full is an error: returning only
// some rows would let the next save drop the rest.
brantel_engine::Result<std::vector<Row>, StoreError> Store::load(
    const std::string& keychain) const {
    auto path = dir_ / keychain;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::vector<Row>{};  // a keychain without rows
        return Err{
            StoreError{kExitFailure, "cannot open keychain " + keychain + ": " + os_text(errno)}};
    }
    struct stat st {};
    // fstat examines the opened file itself, and O_NOFOLLOW has already refused a symbolic link in
    // the last path component.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && secure_owner_only(st);
    ::close(fd);
    if (!ok)
        return Err{StoreError{
            kExitFailure, "keychain " + keychain + " is not a file that only its owner can read"}};
    auto text = durable_file::read_no_follow(path);
    if (!text) return Err{StoreError{kExitFailure, "cannot read keychain " + keychain}};
    std::vector<Row> rows;
    try {
        auto doc = nlohmann::json::parse(*text);
        for (const auto& r : doc.at("rows")) {
            Row row;
            // Any class other than "inet" is read as generic.
            row.cls =
                r.at("class").get<std::string>() == "inet" ? RowClass::Internet : RowClass::Generic;
            row.service = r.at("service").get<std::string>();
            row.account = r.at("account").get<std::string>();
            // The protocol may be absent, since save writes it for internet rows only; the other
            // fields must exist, or at() throws and the keychain counts as damaged.
            row.protocol = r.value("protocol", std::string());
            auto pw = brantel_engine::wire::from_hex(r.at("password_hex").get<std::string>());
            if (!pw) throw std::runtime_error("bad password field");
            row.password.assign(pw->begin(), pw->end());
            rows.push_back(std::move(row));
        }
    } catch (const std::exception&) {
        return Err{StoreError{kExitFailure, "keychain " + keychain + " is damaged"}};
    }
    return rows;
}

// Replaces the content of the keychain with exactly these rows, so pass the complete list that
// load returned, with the change applied. The caller should hold the lock.
brantel_engine::Result<void, StoreError> Store::save(const std::string& keychain,
                                                     const std::vector<Row>& rows) const {
    std::string text;
    try {
        nlohmann::json doc = {{"version", 1}, {"rows", nlohmann::json::array()}};
        for (const auto& row : rows) {
            // Passwords are stored in hex because they may hold arbitrary bytes, while JSON
            // strings must be UTF-8. Hex is an encoding, not encryption; the file's mode is what
            // keeps others out.
            nlohmann::json r = {
                {"class", row.cls == RowClass::Internet ? "inet" : "genp"},
                {"service", row.service},
                {"account", row.account},
                {"password_hex", brantel_engine::wire::to_hex(brantel_engine::wire::ByteView(
                                     reinterpret_cast<const std::uint8_t*>(row.password.data()),
                                     row.password.size()))}};
            if (row.cls == RowClass::Internet) r["protocol"] = row.protocol;
            doc["rows"].push_back(std::move(r));
        }
        // dump throws on text that is not valid UTF-8. The whole document is built before the file
        // is touched, so such a row leaves the stored keychain as it was.
        text = doc.dump(1) + "\n";
    } catch (const std::exception&) {
        return Err{StoreError{kExitFailure, "account, service and protocol must be UTF-8 text"}};
    }
    // Mode 0600 is needed by the next load, which refuses a file with any bit for group or others.
    auto written =
        durable_file::write(dir_ / keychain, text, {.mode = 0600, .owner = std::nullopt});
    if (!written)
        return Err{StoreError{kExitFailure,
                              "cannot write keychain " + keychain + ": " + written.error().text()}};
    return {};
}

namespace {

// Shows everything about a row but its password. The service field is printed as srvr for an
// internet row, because the server name is kept there.
void print_attributes(std::ostream& out, const std::string& keychain, const Row& row) {
    out << "keychain: \"" << keychain << "\"\n";
    out << "class: \"" << (row.cls == RowClass::Internet ? "inet" : "genp") << "\"\n";
    out << "attributes:\n";
    out << "    \"acct\"<blob>=\"" << row.account << "\"\n";
    if (row.cls == RowClass::Internet) {
        out << "    \"ptcl\"<uint32>=\"" << row.protocol << "\"\n";
        out << "    \"srvr\"<blob>=\"" << row.service << "\"\n";
    } else {
        out << "    \"svce\"<blob>=\"" << row.service << "\"\n";
    }
}

}  // namespace

// Runs one parsed command and returns its exit status. Results go to out and messages to err, so a
// caller that reads a password from out does not get error text mixed in.
int execute(const Command& c, const Store& store, std::ostream& out, std::ostream& err) {
    std::string keychain(kSystemKeychain);
    if (c.keychain) {
        auto name = keychain_name(*c.keychain);
        if (!name) {
            err << "security: " << verb_name(c.verb)
                << ": The specified keychain could not be found.\n";
            return kExitNoSuchKeychain;
        }
        keychain = *name;
    }
    // Held by this local variable until the function returns, which covers load, change and save
    // as one step. Releasing it earlier would let another run save between them and have its
    // change overwritten.
    auto lock = store.lock();
    if (!lock) {
        err << "security: " << lock.error().text << "\n";
        return lock.error().exit_status;
    }
    auto loaded = store.load(keychain);
    if (!loaded) {
        err << "security: " << loaded.error().text << "\n";
        return loaded.error().exit_status;
    }
    auto rows = std::move(loaded).value();
    // Output names the keychain as the caller wrote it, path included; only the default gets the
    // standard folder in front. The real file lies in the store folder.
    std::string shown = "/Library/Keychains/" + keychain;
    if (c.keychain) shown = *c.keychain;

    if (is_find(c.verb)) {
        // The first match in file order wins, even when several rows fit. A find returns from this
        // block, so it never writes the keychain.
        for (const auto& row : rows) {
            if (!matches(row, c)) continue;
            if (c.print_password)
                out << row.password << "\n";
            else
                print_attributes(out, shown, row);
            return kExitOk;
        }
        err << "security: SecKeychainSearchCopyNext: " << kNotFound << "\n";
        return kExitItemNotFound;
    }

    if (is_add(c.verb)) {
        Row fresh;
        fresh.cls = is_internet(c.verb) ? RowClass::Internet : RowClass::Generic;
        fresh.account = *c.account;
        fresh.service = *c.service;
        fresh.protocol = c.protocol.value_or("");
        fresh.password = *c.password;
        bool replaced = false;
        for (auto& row : rows) {
            // An add compares all four fields exactly, unlike matches: a missing protocol means
            // the empty string here, not any protocol. An internet add without -r therefore makes
            // a new row beside one that has a protocol.
            if (row.cls != fresh.cls || row.account != fresh.account ||
                row.service != fresh.service || row.protocol != fresh.protocol)
                continue;
            // Without -U an existing row is an error, and returning here leaves the file
            // unchanged.
            if (!c.update) {
                err << "security: SecKeychainItemCreateFromContent (" << shown
                    << "): " << kDuplicate << "\n";
                return kExitDuplicateItem;
            }
            row.password = fresh.password;
            replaced = true;
            break;
        }
        if (!replaced) rows.push_back(std::move(fresh));
    } else {
        bool found = false;
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            if (!matches(*it, c)) continue;
            // The row must be printed before it is erased. Erasing also invalidates the iterator,
            // so the loop has to stop, and one delete removes at most one row.
            print_attributes(out, shown, *it);
            rows.erase(it);
            found = true;
            break;
        }
        if (!found) {
            err << "security: SecKeychainSearchCopyNext: " << kNotFound << "\n";
            return kExitItemNotFound;
        }
        out << "password has been deleted.\n";
    }
    auto saved = store.save(keychain, rows);
    if (!saved) {
        err << "security: " << saved.error().text << "\n";
        return saved.error().exit_status;
    }
    return kExitOk;
}

// The stored exit status of a command is passed through unchanged. interactive_terminal controls
// only the prompt and the closing line feed, so piped input produces the commands' own output and
// nothing else.
int tool_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err, bool interactive_terminal) {
    std::filesystem::path dir(kDefaultStoreDir);
    // A variable that is set but empty counts as unset; otherwise the folder would become an empty
    // path.
    if (const char* d = std::getenv(kStoreDirVariable); d && *d) dir = d;

    auto run_words = [&](const std::vector<std::string>& words) -> int {
        // Parsing comes before the store is opened, so a mistyped command does not create the
        // folder.
        auto cmd = parse_command(words);
        if (!cmd) {
            err << cmd.error();
            return kExitUsage;
        }
        auto store = Store::open(dir);
        if (!store) {
            err << "security: " << store.error().text << "\n";
            return store.error().exit_status;
        }
        return execute(*cmd, *store, out, err);
    };

    if (args.empty()) {
        err << usage_text();
        return kExitUsage;
    }
    if (args[0] != "-i") return run_words(args);
    // -i stands alone; commands come from the input, and further arguments are a usage error.
    if (args.size() != 1) {
        err << usage_text();
        return kExitUsage;
    }
    // Interactive mode: one command per line; the first failing command ends the run with its
    // status, so a caller that writes one line learns that line's result.
    std::string line;
    for (;;) {
        if (interactive_terminal) out << "security> " << std::flush;
        if (!std::getline(in, line)) break;
        auto words = split_line(line);
        // A line that cannot be split ends the run like a failed command, and later lines are not
        // read.
        if (!words) {
            err << "security: " << words.error() << "\n";
            return kExitUsage;
        }
        // A blank line is skipped here because parse_command would treat an empty word list as a
        // usage error.
        if (words->empty()) continue;
        if ((*words)[0] == "quit" || (*words)[0] == "exit") break;
        int status = run_words(*words);
        // Flushed after each command, so a caller that keeps the input open sees the result before
        // it sends the next line.
        out.flush();
        if (status != kExitOk) return status;
    }
    if (interactive_terminal) out << "\n";
    // End of input, quit and exit all arrive here, so the run succeeds only if no command before
    // them failed.
    return kExitOk;
}

}  // namespace brantel_platform::keychain_tool
