// The Arrow export's stream: one batch per result, under one schema merged from the
// plans of all of them.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "kova/rows/arrow_export.hpp"
#include "kova/rows/arrow_mapping.hpp"

namespace kova::rows {

namespace arrow_detail {

std::atomic<std::size_t> live_exports{0};

}  // namespace arrow_detail

namespace {

using arrow_detail::live_exports;

struct StreamState {
    std::vector<std::shared_ptr<const Rows>> results;
    ArrowPlan plan;
    std::size_t next = 0;
    std::string last_error;

    StreamState() { ++live_exports; }
    ~StreamState() { --live_exports; }
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;
};

StreamState* state_of(ArrowArrayStream* s) { return static_cast<StreamState*>(s->private_data); }

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    StreamState* st = state_of(s);
    try {
        export_arrow_schema(st->results.front()->rtype(), st->plan, out);
        return 0;
    } catch (const std::bad_alloc&) {
        st->last_error = "out of memory";
        return ENOMEM;
    }
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
    StreamState* st = state_of(s);
    if (st->next >= st->results.size()) {
        std::memset(out, 0, sizeof *out);   // release == NULL: the end of the stream
        return 0;
    }
    try {
        auto r = export_arrow_array(*st->results[st->next], st->plan, out);
        if (!r) {
            st->last_error = r.error().message;
            return EINVAL;
        }
    } catch (const std::bad_alloc&) {
        st->last_error = "out of memory";
        return ENOMEM;
    }
    // Each batch's data is only needed until it is exported.
    st->results[st->next].reset();
    ++st->next;
    return 0;
}

const char* stream_last_error(ArrowArrayStream* s) {
    StreamState* st = state_of(s);
    return st->last_error.empty() ? nullptr : st->last_error.c_str();
}

void stream_release(ArrowArrayStream* s) {
    if (s == nullptr || s->release == nullptr) return;
    delete state_of(s);
    s->release = nullptr;
    s->private_data = nullptr;
}

bool same_columns(const RowType& a, const RowType& b) {
    if (a.num_columns() != b.num_columns()) return false;
    for (std::size_t c = 0; c < a.num_columns(); ++c) {
        if (a.columns()[c].name != b.columns()[c].name || !(a.columns()[c].type == b.columns()[c].type)) return false;
    }
    return true;
}

}  // namespace

kova::Result<void, ArrowExportError> export_arrow_stream(std::vector<std::shared_ptr<const Rows>> results,
                                                        ArrowArrayStream* out) {
    if (results.empty()) {
        return kova::fail(ArrowExportError{ArrowExportError::Kind::NoResults, "a stream needs at least one result"});
    }
    auto st = std::make_unique<StreamState>();
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Rows& r = *results[i];
        if (!same_columns(results.front()->rtype(), r.rtype())) {
            return kova::fail(ArrowExportError{ArrowExportError::Kind::Mismatch,
                                               "result " + std::to_string(i) + " has columns " + r.rtype().text() +
                                                   ", unlike result 0 with " + results.front()->rtype().text()});
        }
        auto plan = arrow_plan(r);
        if (!plan) return kova::fail(std::move(plan).error());
        if (i == 0) {
            st->plan = std::move(plan).value();
        } else {
            st->plan.merge(plan.value());
        }
    }
    st->results = std::move(results);
    std::memset(out, 0, sizeof *out);
    out->get_schema = &stream_get_schema;
    out->get_next = &stream_get_next;
    out->get_last_error = &stream_last_error;
    out->release = &stream_release;
    out->private_data = st.release();
    return {};
}

std::size_t arrow_live_exports() { return live_exports.load(); }

}  // namespace kova::rows
