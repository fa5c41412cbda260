#include <cstdio>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "core/quarantine.h"

namespace korvane::cli {

namespace {

// Characters, not bytes: a name with accents or emoji lines up with plain ones. A byte
// that is not valid UTF-8 counts as one character, as it does once decoded.
std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                         : (lead >> 3) == 0x1E ? 4 : 1;
        if (i + length > text.size()) length = 1;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                length = 1;
                break;
            }
        }
        i += length;
        ++count;
    }
    return count;
}

std::string pad(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t count = character_count(text);
    if (count < width) out.append(width - count, ' ');
    return out;
}

void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace

void list_quarantine() {
    const auto metadata = quarantine::load_quarantine_metadata();
    if (metadata.empty()) {
        print_line("La quarantaine est vide.");
        return;
    }
    print_line(pad("ID (Nom en quarantaine)", 45) + " | " + pad("Fichier original", 40) +
               " | Date");
    print_line(std::string(110, '-'));
    for (const auto& [id, entry] : metadata) {
        print_line(pad(id, 45) + " | " + pad(entry.original_name.value_or("Inconnu"), 40) +
                   " | " + entry.quarantined_at.value_or("Inconnue"));
    }
    std::fflush(stdout);
}

}  // namespace korvane::cli
