#pragma once
// The analysis pipeline: every road (file events, console scan, window scan) leads to
// `analyze_file`, which filters, consults the verdict cache, hashes, tries the local
// signatures, asks VirusTotal within the quota, quarantines a threat, notifies, reports
// and stores the verdict. Callers only count the answer.
//
// Thread safety: runs on several threads at once; it holds no lock of its own.

#include <sys/stat.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/detection/file_place.h"
#include "core/engine/engine.h"

namespace korvane::scanner {

// A threat report that could not be written. It is only ever thrown for a file judged a
// threat, which callers count as one. The quarantine and the alert have been done; the
// verdict is not stored. Each caller decides what else the failure means to it.
class ReportWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where an analysis comes from.
enum class Source {
    folder_scan,  // a file met by a scan of a folder: no safe notice
    file_scan,    // a file the user named
    download,     // a file event: waits for its quota slot, and may be looked at again
};

struct AnalysisRequest {
    std::string path;
    Source source = Source::file_scan;
    // A download whose writer has had its settle time already (the queue counts it from
    // the event): the analysis does not wait again.
    bool settled = false;
    // A second look at a file whose remembered verdict came from a digest that VirusTotal
    // has since answered about (second_look.h): the verdict cache is passed over.
    bool look_again = false;
};

// What came of an analysis, for its caller to act on.
struct AnalysisOutcome {
    enum class Kind {
        passed_over,        // not analysed, on purpose: a partial or excluded name
        not_reached,        // not analysed: gone, no longer a file, a link, unreadable
        remembered,         // the verdict came from memory
        judged,             // a verdict from the local signatures or from VirusTotal
        skipped_for_quota,  // no slot for the lookup: ask again when the quota has room
        unanswered,         // the lookup got no verdict (a failure of the service or the way)
        unknown,            // VirusTotal does not know the digest
        // Not read here: the terms of the thread that runs the analysis (engine::read_terms)
        // leave the file to another; nothing was said, and the thread hands it on.
        handed_on,
    };
    Kind kind = Kind::passed_over;
    bool is_threat = false;
    // `not_reached`, `skipped_for_quota` and `unanswered`: why, in French; and whether the
    // analysis has told it on a line of its own already.
    std::string why;
    bool told = false;
    // `unanswered` because the way to VirusTotal failed (or it answered with an error),
    // and the lookup's own words for it.
    bool unreachable = false;
    std::string lookup_error;
    // VirusTotal answered this lookup (a verdict, or "not known").
    bool answered = false;
    // Of the file analysed, from `judged` on.
    place::Place place = place::Place::home_or_media;
    std::string sha256;
    struct stat st {};
};

// The analysis of one file through `engine`. Throws ReportWriteError only when the threat
// report could not be written.
AnalysisOutcome analyze(engine::Engine& engine, const AnalysisRequest& request);

// The one wait that a download's writer gets before the file is read.
void wait_for_writer(engine::Engine& engine);

// True when the file is judged a threat (quarantined or not), through the process's
// engine; a download not yet settled gets its wait first. A download turned away by the
// quota is kept for a later lookup, and the user's own download unknown to VirusTotal
// for a second look (the monitor's lists). Throws ReportWriteError only when the threat
// report could not be written.
bool analyze_file(const std::string& filepath, bool is_full_scan = false, bool is_download = false,
                  bool settle_done = false, bool look_again = false);

// What the monitor does after a download's analysis: a lookup turned away by the quota
// joins the list of lookups to make again, the user's own file unknown to VirusTotal the
// list of second looks.
void follow_up_download(engine::Engine& engine, const std::string& filepath,
                        const AnalysisOutcome& outcome);

// A name that a browser or a copy gives a file still being written (".part",
// ".crdownload", ".tmp", compared case-sensitively): never analysed. The temporary files
// of the program's own (".korvane_{hex}.tmp") end so on purpose, so the watcher lets
// them pass.
bool is_partial_download(std::string_view path);

}  // namespace korvane::scanner
