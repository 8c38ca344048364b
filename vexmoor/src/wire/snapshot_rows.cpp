// A snapshot side's rows, made by hand or kept in the wire form their frame was checked in.
#include "wire/snapshot_side.hpp"

#include <cassert>
#include <iterator>

namespace vexmoor {

static_assert(std::input_iterator<SnapshotRows::Iterator>);

SnapshotRows::SnapshotRows(std::vector<SnapshotEntry> entries) : made_(std::move(entries)) {}

SnapshotRows::SnapshotRows(std::initializer_list<SnapshotEntry> entries) : made_(entries) {}

// A made side is walked straight over `made_`. An encoded side is decoded one row at a time into
// the iterator, the first row here unless there are none.
SnapshotRows::Iterator SnapshotRows::begin() const
{
    Iterator it;
    if (!encoded()) {
        it.made_ = made_.data();
        it.count_ = made_.size();
        return it;
    }
    it.rows_ = rows_;
    it.count_ = encoded_count_;
    if (it.count_ != 0) {
        it.read_row();
    }
    return it;
}

// Encoded rows are decoded in full, with the kept count reserved up front.
std::vector<SnapshotEntry> SnapshotRows::entries() const
{
    if (!encoded()) {
        return made_;
    }
    std::vector<SnapshotEntry> all;
    all.reserve(encoded_count_);
    for (const SnapshotEntry& entry : *this) {
        all.push_back(entry);
    }
    return all;
}

// Compares row by row through iterators, so a made side and an encoded side holding the same rows
// are equal.
bool operator==(const SnapshotRows& a, const SnapshotRows& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    auto other = b.begin();
    for (const SnapshotEntry& entry : a) {
        if (entry != *other) {
            return false;
        }
        ++other;
    }
    return true;
}

SnapshotRows::Iterator& SnapshotRows::Iterator::operator++()
{
    ++index_;
    // Made iterators only move the index. Encoded ones decode the next row, but not past the last,
    // whose end offset starts no row.
    if (made_ == nullptr && index_ < count_) {
        read_row();
    }
    return *this;
}

void SnapshotRows::Iterator::read_row()
{
    // Each row is read by a fresh reader over the kept bytes, resumed at `offset_`, which then
    // moves to the next row's start.
    wire::MsgpackReader reader(rows_);
    reader.move_to(offset_);
    DecodeError error;
    // Rows stand deeper in their frame than here, so nesting that passed there passes here.
    [[maybe_unused]] const wire::Read read =
        wire::read_snapshot_row(reader, 1, wire::FieldPlace{.in_row = true}, row_, error);
    assert(read == wire::Read::Done && "the row was checked with its frame");
    offset_ = reader.offset();
}

} // namespace vexmoor
