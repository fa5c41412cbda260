/*
 * Turns errno values into French texts and into the "{path}: {text}" form. error_text asks
 * strerror_r for the text in the process's locale and compares it with the C locale's text to
 * learn whether it was translated. When it was not, the built-in French table is used. path_error
 * only prefixes the path, and the C locale object is created once and shared by every call.
 */
#include "utils/fs_error.h"

#include <locale.h>

#include <cerrno>
#include <cstring>

namespace korvane::fs {

namespace {

// strerror_r comes in two flavours; either way we want the text.
[[maybe_unused]] const char* pick_error_text(int result, const char* buffer) {
    // The XSI form returns 0 on success and fills the buffer; any other result means no text.
    return result == 0 ? buffer : nullptr;
}
// The GNU form returns the text itself, which need not be the buffer; overload resolution on
// strerror_r's return type picks one of the two.
[[maybe_unused]] const char* pick_error_text(const char* result, const char*) { return result; }

// The C library's own message in the untranslated locale, to tell whether the user's
// locale gave a translation.
const char* untranslated_text(int errnum) {
    // A function-local static is initialised once even with several threads; if newlocale fails
    // the result is null and every text counts as untranslated.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c_locale ? ::strerror_l(errnum, c_locale) : nullptr;
}

// The failures a person meets on files and the network, in French, for a process whose
// locale has no French messages (the locale is not French, or its data is not installed):
// every text the user sees is French.
const char* french_text(int errnum) {
    // Any errno outside this list gives null, leaving error_text with the library's text.
    switch (errnum) {
        case EPERM:
            return "Opération non permise";
        case ENOENT:
            return "Aucun fichier ou dossier de ce nom";
        case EINTR:
            return "Appel système interrompu";
        case EIO:
            return "Erreur d'entrée/sortie";
        case ENXIO:
            return "Aucun périphérique ou adresse";
        case EBADF:
            return "Mauvais descripteur de fichier";
        case EAGAIN:
            return "Ressource temporairement non disponible";
        case ENOMEM:
            return "Mémoire insuffisante";
        case EACCES:
            return "Permission refusée";
        case EBUSY:
            return "Périphérique ou ressource occupé";
        case EEXIST:
            return "Le fichier existe déjà";
        case EXDEV:
            return "Lien entre systèmes de fichiers différents impossible";
        case ENODEV:
            return "Aucun périphérique de ce type";
        case ENOTDIR:
            return "N'est pas un dossier";
        case EISDIR:
            return "Est un dossier";
        case EINVAL:
            return "Argument invalide";
        case ENFILE:
            return "Trop de fichiers ouverts dans le système";
        case EMFILE:
            return "Trop de fichiers ouverts";
        case ETXTBSY:
            return "Fichier exécutable occupé";
        case EFBIG:
            return "Fichier trop gros";
        case ENOSPC:
            return "Plus d'espace disponible sur le périphérique";
        case EROFS:
            return "Système de fichiers en lecture seule";
        case EPIPE:
            return "Tube brisé";
        case ENAMETOOLONG:
            return "Nom de fichier trop long";
        case ENOSYS:
            return "Fonction non disponible";
        case ENOTEMPTY:
            return "Le dossier n'est pas vide";
        case ELOOP:
            return "Trop de niveaux de liens symboliques";
        case EOPNOTSUPP:
            return "Opération non prise en charge";
        case ECONNREFUSED:
            return "Connexion refusée";
        case ETIMEDOUT:
            return "Délai d'attente dépassé";
        case EHOSTUNREACH:
            return "Aucune route vers l'hôte";
        case ENETUNREACH:
            return "Réseau inaccessible";
        case EDQUOT:
            return "Quota d'espace disque dépassé";
        case ESTALE:
            return "Descripteur de fichier réseau périmé";
        default:
            return nullptr;
    }
}

}  // namespace

std::string error_text(int errnum) {
    char buffer[256] = {};
    const char* text = pick_error_text(::strerror_r(errnum, buffer, sizeof buffer), buffer);
    const char* untranslated = untranslated_text(errnum);
    // Translated means a non-empty text that differs from the C locale's: under a French locale
    // with its data installed, ENOENT's text differs from "No such file or directory"; under an
    // English locale both match.
    const bool translated = text && *text && untranslated && std::strcmp(text, untranslated) != 0;
    if (!translated) {
        // So an untranslated ENOENT becomes "Aucun fichier ou dossier de ce nom".
        if (const char* french = french_text(errnum)) return french;
    }
    // An empty text, or an untranslated one starting with the 13 characters of "Unknown error",
    // becomes for errno 9999 "Erreur inconnue 9999".
    if (!text || !*text || (!translated && std::strncmp(text, "Unknown error", 13) == 0))
        return "Erreur inconnue " + std::to_string(errnum);
    return text;
}

std::string path_error(std::string_view path, int errnum) {
    // The path is added as given, with no quoting or escaping.
    return std::string(path) + ": " + error_text(errnum);
}

}  // namespace korvane::fs
