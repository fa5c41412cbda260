#include <string>
#include <string_view>

#include "cli/cli.h"
#include "core/quarantine/quarantine.h"
#include "utils/console.h"
#include "utils/escape.h"
#include "utils/utf8.h"

namespace korvane::cli {

namespace {

// Pads the text as the terminal shows it: escaped first, so that a name holding control
// characters keeps its record on one line and its columns where they belong, and counted
// in characters, so that accents and emoji line up with plain names.
std::string column(std::string_view text, std::size_t width) {
    std::string shown = escape::for_terminal(text);
    const std::size_t count = utf8::character_count(shown);
    if (count < width) shown.append(width - count, ' ');
    return shown;
}

}  // namespace

void list_quarantine() {
    const auto metadata = quarantine::load_quarantine_metadata();
    if (metadata.empty()) {
        console::say("La quarantaine est vide.");
        return;
    }
    console::say(column("ID (Nom en quarantaine)", 45) + " | " + column("Fichier original", 40) +
                 " | Date");
    console::say(std::string(110, '-'));
    for (const auto& [id, entry] : metadata) {
        console::say(column(id, 45) + " | " + column(entry.original_name.value_or("Inconnu"), 40) +
                     " | " + escape::for_terminal(entry.quarantined_at.value_or("Inconnue")));
    }
}

}  // namespace korvane::cli
