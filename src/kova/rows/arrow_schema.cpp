// The Arrow export's schema: how each column maps onto Arrow types, and the schema
// structures that say so.
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kova/rows/arrow_export.hpp"
#include "kova/rows/arrow_mapping.hpp"

namespace kova::rows {

namespace arrow_detail {

namespace {

const char* int_format(bool is_signed, std::uint8_t bytes) {
    switch (bytes) {
        case 1: return is_signed ? "c" : "C";
        case 2: return is_signed ? "s" : "S";
        case 4: return is_signed ? "i" : "I";
        default: return is_signed ? "l" : "L";
    }
}

// A scalar element stored `bytes` wide at `offset`.
LeafSpec scalar_leaf(const ScalarType& s, std::uint16_t offset, std::uint8_t bytes) {
    LeafSpec leaf;
    leaf.offset = offset;
    leaf.width = bytes;
    switch (s.kind) {
        case ScalarKind::Bool:
            leaf.kind = LeafKind::Bool;
            leaf.format = "b";
            break;
        case ScalarKind::Int: leaf.format = int_format(true, bytes); break;
        case ScalarKind::Uint: leaf.format = int_format(false, bytes); break;
        case ScalarKind::Float: leaf.format = bytes == 4 ? "f" : "g"; break;
        case ScalarKind::Timestamp:
            leaf.kind = s.floating ? LeafKind::Ts : LeafKind::Epoch;
            leaf.format = s.floating ? "tsu:UTC" : "tss:UTC";
            break;
        case ScalarKind::TimePoint:
            leaf.format = s.floating ? (bytes == 4 ? "f" : "g") : int_format(true, bytes);
            break;
    }
    return leaf;
}

}  // namespace

ColumnMap map_column(const Column& col) {
    ColumnMap m;
    const PhysicalType ph = col.physical;
    const LogicalType& t = col.type;
    if (ph.kind == PhysicalType::Kind::VarLen) {
        m.leaf[0].kind = LeafKind::Bytes;
        m.leaf[0].offset = col.offset;
        m.leaf[0].width = 8;
        m.leaf[0].text = t.kind() == LogicalType::Kind::Text;
        return m;
    }
    const bool is_pair = ph.kind == PhysicalType::Kind::IntPair || ph.kind == PhysicalType::Kind::UintPair ||
                         ph.kind == PhysicalType::Kind::FloatPair;
    if (!is_pair) {
        m.leaf[0] = scalar_leaf(t.scalar(), col.offset, static_cast<std::uint8_t>(col.size));
        return m;
    }
    m.pair = true;
    const auto half = static_cast<std::uint8_t>(col.size / 2);
    ScalarType s = t.scalar();
    if (t.kind() == LogicalType::Kind::Geometric || t.kind() == LogicalType::Kind::Geographic) {
        s = ScalarType::make_float(64);
        m.names[0] = "x";
        m.names[1] = "y";
    } else if (t.kind() == LogicalType::Kind::Change) {
        m.names[0] = "old";
        m.names[1] = "new";
    } else {
        m.names[0] = "lower";
        m.names[1] = "upper";
    }
    m.leaf[0] = scalar_leaf(s, col.offset, half);
    m.leaf[1] = scalar_leaf(s, static_cast<std::uint16_t>(col.offset + half), half);
    return m;
}

std::string leaf_format(const LeafSpec& leaf, bool large) {
    if (leaf.kind != LeafKind::Bytes) return leaf.format;
    if (leaf.text) return large ? "U" : "u";
    return large ? "Z" : "z";
}

}  // namespace arrow_detail

namespace {

using namespace arrow_detail;

struct SchemaNode {
    std::string format;
    std::string name;
    std::vector<ArrowSchema> children;
    std::vector<ArrowSchema*> child_ptrs;

    SchemaNode() { ++live_exports; }
    ~SchemaNode() {
        for (ArrowSchema& c : children) {
            if (c.release != nullptr) c.release(&c);
        }
        --live_exports;
    }
    SchemaNode(const SchemaNode&) = delete;
    SchemaNode& operator=(const SchemaNode&) = delete;
};

void release_schema(ArrowSchema* s) {
    if (s == nullptr || s->release == nullptr) return;
    delete static_cast<SchemaNode*>(s->private_data);
    s->release = nullptr;
    s->private_data = nullptr;
}

SchemaNode* init_schema(ArrowSchema* out, std::string format, std::string name, bool nullable,
                        std::size_t n_children) {
    auto node = std::make_unique<SchemaNode>();
    node->format = std::move(format);
    node->name = std::move(name);
    node->children.resize(n_children);
    for (ArrowSchema& c : node->children) {
        std::memset(&c, 0, sizeof c);
        node->child_ptrs.push_back(&c);
    }
    std::memset(out, 0, sizeof *out);
    out->format = node->format.c_str();
    out->name = node->name.c_str();
    out->flags = nullable ? ARROW_FLAG_NULLABLE : 0;
    out->n_children = static_cast<std::int64_t>(n_children);
    out->children = n_children ? node->child_ptrs.data() : nullptr;
    out->release = &release_schema;
    out->private_data = node.release();
    return static_cast<SchemaNode*>(out->private_data);
}

}  // namespace

void export_arrow_schema(const RowType& rtype, const ArrowPlan& plan, ArrowSchema* out) {
    ArrowSchema tmp;
    SchemaNode* top = init_schema(&tmp, "+s", "", false, rtype.num_columns());
    try {
        for (std::size_t c = 0; c < rtype.num_columns(); ++c) {
            const Column& col = rtype.columns()[c];
            const ColumnMap m = map_column(col);
            const bool nullable = c < plan.nullable.size() ? plan.nullable[c] : col.nullable;
            const bool large = c < plan.large.size() && plan.large[c];
            if (!m.pair) {
                init_schema(&top->children[c], leaf_format(m.leaf[0], large), col.name,
                            nullable || leaf_nullable(m.leaf[0]), 0);
                continue;
            }
            SchemaNode* s = init_schema(&top->children[c], "+s", col.name, nullable, 2);
            for (int h = 0; h < 2; ++h) {
                init_schema(&s->children[h], leaf_format(m.leaf[h], false), m.names[h], leaf_nullable(m.leaf[h]), 0);
            }
        }
    } catch (...) {
        release_schema(&tmp);
        throw;
    }
    *out = tmp;
}

}  // namespace kova::rows
