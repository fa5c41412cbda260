// libcurl is opened with dlopen the first time a request is made and only the handful of
// entry points used here are looked up. <curl/curl.h> provides the types and constants;
// no libcurl function is called by name, so the program never links the library and a
// run without a lookup never maps it.
//
// Every request is a fresh easy handle: the lookups are rare (a few a minute at most), so
// keeping connections alive would gain nothing and would share a handle across threads.

#include "platform/curl_loader.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/dynamic_library.h"

namespace korvane::curl {

namespace {

constexpr const char* LIBCURL_SONAME = "libcurl.so.4";

struct CurlApi {
    CURLcode (*global_init)(long flags) = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...) = nullptr;
    CURLcode (*easy_perform)(CURL* handle) = nullptr;
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...) = nullptr;
    void (*easy_cleanup)(CURL* handle) = nullptr;
    curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
    void (*slist_free_all)(curl_slist* list) = nullptr;
};

struct LoadedCurl {
    CurlApi api;
    bool ready = false;
    std::string error;  // why `ready` is false
};

// What a failed transfer means, in a French sentence: libcurl's own texts are English
// and name its internals.
std::string transfer_failure(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "protocole refusé (HTTPS seulement)";
        case CURLE_URL_MALFORMAT:
            return "adresse du service mal formée";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "nom du proxy introuvable";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "nom du serveur introuvable (pas de réseau, ou DNS indisponible)";
        case CURLE_COULDNT_CONNECT:
            return "connexion au serveur impossible";
        case CURLE_WEIRD_SERVER_REPLY:
            return "réponse du serveur incompréhensible";
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return "erreur du protocole HTTP";
        case CURLE_PARTIAL_FILE:
            return "réponse du serveur incomplète";
        case CURLE_OUT_OF_MEMORY:
            return "mémoire insuffisante";
        case CURLE_OPERATION_TIMEDOUT:
            return "délai d'attente dépassé";
        case CURLE_SSL_CONNECT_ERROR:
            return "échec de la connexion sécurisée (TLS)";
        case CURLE_TOO_MANY_REDIRECTS:
            return "trop de redirections";
        case CURLE_GOT_NOTHING:
            return "le serveur n'a rien répondu";
        case CURLE_SEND_ERROR:
            return "envoi de la requête interrompu";
        case CURLE_WRITE_ERROR:
        case CURLE_RECV_ERROR:
            return "réception de la réponse interrompue";
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_PEER_FAILED_VERIFICATION:
            return "certificat du serveur non reconnu (connexion refusée par sécurité)";
        case CURLE_SSL_CACERT_BADFILE:
            return "magasin de certificats de confiance illisible";
        case CURLE_BAD_CONTENT_ENCODING:
            return "encodage de la réponse inconnu";
        case CURLE_LOGIN_DENIED:
            return "accès refusé par le serveur";
        default:
            return "erreur de la bibliothèque HTTP (code " + std::to_string(code) + ")";
    }
}

std::once_flag load_once;
LoadedCurl curl_state;

// Runs once per process. The library is never closed: the symbols stay valid until exit.
void load_library() {
    const platform::DynamicLibrary library(LIBCURL_SONAME);
    if (!library.loaded()) {
        curl_state.error = std::string("Impossible de charger libcurl (") + LIBCURL_SONAME +
                           ") : " + library.load_error();
        return;
    }
    CurlApi api;
    const char* missing = nullptr;
    const auto bind = [&](const char* name, auto& slot) {
        if (!missing && !library.bind(name, slot)) missing = name;
    };
    bind("curl_global_init", api.global_init);
    bind("curl_easy_init", api.easy_init);
    bind("curl_easy_setopt", api.easy_setopt);
    bind("curl_easy_perform", api.easy_perform);
    bind("curl_easy_getinfo", api.easy_getinfo);
    bind("curl_easy_cleanup", api.easy_cleanup);
    bind("curl_slist_append", api.slist_append);
    bind("curl_slist_free_all", api.slist_free_all);
    if (missing) {
        curl_state.error =
            std::string("Impossible de charger libcurl : symbole ") + missing + " introuvable";
        return;
    }
    // curl_global_init is not safe to race with other curl calls; call_once serialises it
    // ahead of every request.
    CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
        curl_state.error = "Initialisation de libcurl impossible : " + transfer_failure(code);
        return;
    }
    curl_state.api = api;
    curl_state.ready = true;
}

const LoadedCurl& loaded_curl() {
    std::call_once(load_once, load_library);
    return curl_state;
}

// The body as it arrives, up to its cap. A hostile or broken server may send without
// end; past the cap the callback refuses the data, which makes curl abort the transfer.
struct BodySink {
    std::string* body;
    std::size_t max_bytes;
    bool overflowed = false;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t length = size * count;
    if (length > sink->max_bytes - sink->body->size()) {
        sink->overflowed = true;
        return 0;  // anything but `length` aborts
    }
    sink->body->append(data, length);
    return length;
}

std::string too_large_text(std::size_t max_bytes) {
    constexpr std::size_t MEBIBYTE = 1024 * 1024;
    const std::string limit = max_bytes % MEBIBYTE == 0
                                  ? std::to_string(max_bytes / MEBIBYTE) + " Mo"
                                  : std::to_string(max_bytes) + " octets";
    return "Réponse trop volumineuse (plus de " + limit + "), transfert interrompu.";
}

// A header value must stay one header: a line break or NUL inside would let the
// configured value add headers of its own.
bool is_single_line(const std::string& value) {
    for (unsigned char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

struct EasyCleanup {
    const CurlApi* api;
    void operator()(CURL* handle) const { api->easy_cleanup(handle); }
};

struct SlistCleanup {
    const CurlApi* api;
    void operator()(curl_slist* list) const { api->slist_free_all(list); }
};

}  // namespace

std::optional<HttpResponse> http_get(const HttpRequest& request, std::string& error,
                                     bool* answered) {
    if (answered) *answered = false;
    const LoadedCurl& curl = loaded_curl();
    if (!curl.ready) {
        error = curl.error;
        return std::nullopt;
    }
    const CurlApi& api = curl.api;

    if (!is_single_line(request.api_key)) {
        error = "Clé API invalide : elle contient un saut de ligne ou un caractère nul.";
        return std::nullopt;
    }

    std::unique_ptr<CURL, EasyCleanup> handle(api.easy_init(), EasyCleanup{&api});
    if (!handle) {
        error = "Initialisation de la requête HTTP impossible (curl_easy_init).";
        return std::nullopt;
    }

    // Our "accept" replaces curl's default "Accept: */*". An empty value needs curl's
    // "name;" form, since "name:" with nothing after it removes the header instead.
    std::unique_ptr<curl_slist, SlistCleanup> headers(nullptr, SlistCleanup{&api});
    for (const std::string& line :
         {std::string("accept: application/json"),
          request.api_key.empty() ? std::string("x-apikey;") : "x-apikey: " + request.api_key}) {
        curl_slist* grown = api.slist_append(headers.get(), line.c_str());
        if (!grown) {
            error = "Mémoire insuffisante pour préparer la requête HTTP.";
            return std::nullopt;
        }
        // The list grew in place: the same head, now owned through `grown`.
        static_cast<void>(headers.release());
        headers.reset(grown);
    }

    HttpResponse response;
    BodySink sink{&response.body, request.max_body_bytes};
    long timeout = request.timeout_seconds > 0 ? request.timeout_seconds : 1;
    long total_timeout = request.total_timeout_seconds > 0 ? request.total_timeout_seconds : 1;
    CURL* h = handle.get();

    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = api.easy_setopt(h, option, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_bundle.empty()) {
        // The given file is then the whole store: the system's directory is not searched.
        set(CURLOPT_CAINFO, request.ca_bundle.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set(CURLOPT_CONNECTTIMEOUT, timeout);
    // A stall of `timeout` seconds without a byte ends the transfer; so does the total
    // limit, or a server that sends a byte now and then would hold the calling worker as
    // long as it likes.
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, timeout);
    set(CURLOPT_TIMEOUT, total_timeout);
    // Worker threads: no SIGALRM for name resolution time-outs.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_WRITEFUNCTION, append_body);
    set(CURLOPT_WRITEDATA, &sink);
    if (code != CURLE_OK) {
        error = "Préparation de la requête HTTP impossible : " + transfer_failure(code) + ".";
        return std::nullopt;
    }

    // Nothing but HTTPS, whatever the address says.
    code = api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    if (code == CURLE_UNKNOWN_OPTION) {  // libcurl before 7.85
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        code = api.easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
    }
    if (code != CURLE_OK) {
        error = "Restriction de la requête à HTTPS impossible : " + transfer_failure(code) + ".";
        return std::nullopt;
    }

    code = api.easy_perform(h);
    if (sink.overflowed) {
        error = too_large_text(request.max_body_bytes);
        if (answered) *answered = true;
        return std::nullopt;
    }
    if (code != CURLE_OK) {
        // The error buffer's detail names hosts and libcurl's internals, in English.
        error = "Échec de la requête HTTPS : " + transfer_failure(code) + ".";
        return std::nullopt;
    }
    if (api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK) {
        error = "Code de statut HTTP illisible.";
        return std::nullopt;
    }
    return response;
}

}  // namespace korvane::curl
