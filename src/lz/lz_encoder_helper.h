// A match-finder thread beside the encoder: it runs the finder ahead of the parser and writes
// each position's matches into a ring, which the parser's finds and skips then read. The
// parser sees exactly the matches the finder would have given it on its own thread, so the
// output does not depend on whether a helper ran.
//
// The finder's state (its tables and its position) belongs to one side at a time. While the
// helper runs, its own copy of the window's finder fields is the state and the encoder's copy
// only follows the positions it consumed; the encoder takes the state back ("direct" mode)
// where the helper must not run ahead of it:
// - at a block that might be stored as incompressible: that test must see the finder as it is
//   at the block's start, and a stored block enters the finder differently. The helper stops
//   before every position whose next stored-chunk's worth of bytes has the flat byte histogram
//   that the test needs first; elsewhere the test cannot succeed, and is answered at once;
// - at the end of a flush, where positions too close to the end were passed over and are
//   entered only once more input arrives.
// Window moves and the start of a flush are synchronised steps with the helper paused.
#pragma once

#include "lz/lz_encoder.h"

#include <atomic>

struct finder_helper;

// Lends a helper its processor, for callers that count their threads. A helper made under a
// permit with a gate runs only while the gate has granted it a thread: the encoder asks
// (acquire) before it hands the finder state over, and gives the thread back (release) as soon
// as it holds the state again. Setting recall asks for the thread back: the helper stops after
// its current batch, the encoder consumes what was published and takes the state back, which
// releases it. acquire is asked at every position the encoder finds itself, so its refusal
// must be cheap. Both are called on the encoder's thread.
struct helper_gate {
    bool (*acquire)(helper_gate *gate);
    void (*release)(helper_gate *gate);
    std::atomic<bool> recall{false};
    // The helper last made or reset under this gate, for helper_gate_stop; it clears this when
    // it is destroyed. Touched only on the encoder's thread, or while no encoder runs.
    finder_helper *helper = nullptr;
};

// Stops the gate's helper if it holds the finder state, which releases its thread, without
// taking the state back: for an encoder that is abandoned in mid-stream (its output is thrown
// away, or its job was stopped or failed) and is re-initialised before it codes again. The
// owner of the gate calls this before it stops counting the helper's thread, so that no helper
// runs on a thread nobody counts. On the encoder's thread, while the encoder is not running.
void helper_gate_stop(helper_gate *gate);

// While a value of this type lives, LZ encoders initialised on the calling thread may start a
// helper (when allow is true and a processor is spare). Encoders started elsewhere never do:
// the library's single-threaded encoders stay on the caller's thread.
//
// By default only the binary-tree finders get one: a tree enters a skipped position with the
// same walk as a search, so the helper's searches of every position cost about what the
// encoder's own finder did; a hash chain skips almost for free, and a helper searching its
// every position costs more than it saves. any_finder lifts that (to test the hash chains with
// a helper).
class helper_permit {
  public:
    explicit helper_permit(bool allow, bool any_finder = false);
    // Helpers made inside run only while the gate grants them a thread.
    helper_permit(bool allow, helper_gate *gate);
    ~helper_permit();
    helper_permit(const helper_permit &) = delete;
    helper_permit &operator=(const helper_permit &) = delete;

  private:
    uint32_t saved_;
    helper_gate *saved_gate_;
};

// True inside a helper_permit that allows helpers for this finder.
bool helper_permitted(uint32_t match_finder);

// Creates a helper and its thread. Null when memory or a thread is refused: the encoder then
// runs its finder itself.
finder_helper *helper_create(const vuro_allocator *allocator);
// Stops the thread and frees the helper.
void helper_destroy(finder_helper *h, const vuro_allocator *allocator);

// Stops the helper's work before the window is re-initialised; the encoder holds the state.
void helper_halt(finder_helper *h);
// After (re-)initialising the window.
void helper_reset(finder_helper *h, match_window *mw);
// Around a window move by offset bytes.
void helper_pause(finder_helper *h);
void helper_moved(finder_helper *h, uint32_t offset);
// After a fill has set the window's limits: the helper's limit follows, and a helper that is
// not running is started where it may run.
void helper_limits(finder_helper *h, match_window *mw);
// A flush or finish completed: the encoder takes the state back.
void helper_flush_done(finder_helper *h, match_window *mw);

// Behind finder_take_incompressible while a helper is attached.
block_test helper_take_incompressible(match_window *mw, uint32_t *taken);

// Whether helpers split their finds (see lz_encoder_helper.cpp): by how far the encoder lags
// behind, as they do unless told otherwise, or always, or never. For tests, which must see both
// kinds of record whatever the timing; process-wide.
enum class helper_split : uint32_t { by_lag, always, never };
void helper_set_split(helper_split mode);

// Bytes of the ring and the record.
uint64_t helper_memusage();

// Helpers in this process that hold a finder state, and so may run at any moment: each must
// have a thread counted for it wherever a gate counts threads. For tests of that accounting.
uint32_t helpers_holding_state();

// The memory that the match-finder threads of a threaded encoder with this many workers may
// hold on top of the workers' filter chains: each worker whose finder gets a helper keeps it
// (and its ring) from the first Block it takes one for until the encoder ends, so every worker
// may hold one. 0 with one thread, where no helper is taken, and for the hash-chain finders.
uint64_t helper_chain_memusage(const vuro_filter *filters, uint32_t threads);
