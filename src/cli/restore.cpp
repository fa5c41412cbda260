// `korvane restore`, and with --allow the user's word that the file is no threat: its
// digest joins the allow list, read from the very content that was put back, and its
// threat verdict is remembered at the place it went to: the allow-list overrules it there
// without a new analysis, for as long as the user keeps the digest on the list.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "cli/cli.h"
#include "core/detection/cache.h"
#include "core/detection/signatures.h"
#include "core/engine/engine.h"
#include "core/quarantine/allow_list.h"
#include "core/quarantine/quarantine.h"
#include "utils/console.h"
#include "utils/fs.h"
#include "utils/time_text.h"

namespace korvane::cli {

int restore_quarantined(const std::string& id, const std::optional<std::string>& folder,
                        bool allow) {
    quarantine::RestoreTarget target{.folder = folder, .on_restored = {}};
    std::optional<std::string> allowed_path;
    if (allow) {
        target.on_restored = [&allowed_path](int fd, const std::string& path) {
            const std::optional<std::string> digest = scanner::get_file_hash(fd, path);
            if (!digest || !allow_list::add(*digest, fs::base_name(path))) return;
            allowed_path = path;
            struct stat st;
            if (::fstat(fd, &st) == 0)
                engine::current().cache().set_result(path, time_text::unix_seconds(st.st_mtim),
                                                     *digest, true);
        };
    }
    if (!quarantine::restore_file(id, target)) return 1;
    if (!allow) return 0;
    if (allowed_path) {
        console::say("[*] Fichier autorisé par l'utilisateur : " + *allowed_path +
                     " (il ne sera plus mis en quarantaine).");
        return 0;
    }
    console::say(
        "[!] Le fichier a été restauré, mais n'a pas pu être ajouté aux fichiers autorisés : "
        "il pourra être de nouveau mis en quarantaine.");
    return 1;
}

}  // namespace korvane::cli
