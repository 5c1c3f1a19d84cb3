// Whether a command of a disk tree may wait for the bucket, told before the command is given a
// thread: the server runs such commands among a few places of their own, so that however many
// of them wait, the work that needs only the local disk keeps threads of its own.
#include "engine/share/fs_ops.hpp"

namespace brantel_engine::fs_ops {

namespace {

// Whether another command keeps the object: a rename or removal that moves it holds it
// exclusively, across the bucket's calls. Never waits.
bool kept(handles::OpenObject& object) {
    if (!object.use.try_lock_shared()) return true;
    object.use.unlock_shared();
    return false;
}

}  // namespace

bool FileOps::may_wait(Step step, const FileId& id, HandleTable& table) const {
    if (!bands_) return false;
    handles::Handle* h = table.get(id);
    if (!h) return false;
    if (step == Step::Close) {
        // Its commit (only a handle that changed the file or may write it commits), or the
        // removal that its delete leaves to do.
        if (h->delete_on_close) return true;
        if (!h->object) return false;
        return ((h->writer || h->wrote) && h->object->unsent.load()) ||
               open_->delete_pending(*h->object);
    }
    if (h->object && kept(*h->object)) return true;
    switch (step) {
        case Step::Look:
            return false;
        case Step::Read:
            if (h->kind != handles::Kind::File) return false;
            open_->refresh(*h);
            return bands_->read_waits(band_relative(h->share_relative), h->host_path);
        case Step::Change:
        case Step::Close:
            break;
    }
    return true;
}

bool FileOps::may_wait(const smb2::create::CreateRequest& request) const {
    namespace cr = smb2::create;
    if (!bands_ || !root_) return false;
    // Cutting a file that is there short restarts its upload.
    const std::uint8_t disposition = request.create_disposition;
    if (disposition == cr::disposition::supersede || disposition == cr::disposition::overwrite ||
        disposition == cr::disposition::overwrite_if)
        return true;
    // A rename or removal of the name, or of a folder above it, keeps the name across the
    // bucket's calls. The name as asked stands for its spelling on disk: names held are
    // compared with their letters' case folded.
    std::string_view name = request.name;
    while (!name.empty() && name.front() == '\\') name.remove_prefix(1);
    const std::string base(vfs::split_stream(name).base);
    return open_->names()->would_wait({band_relative(share_relative(base))},
                                      handles::NameLocks::Mode::Use);
}

}  // namespace brantel_engine::fs_ops
