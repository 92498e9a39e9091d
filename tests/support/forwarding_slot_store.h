/*
 * Hands each call with its arguments to an owned inner store and returns that store's answer
 * unchanged. A derived store overrides the call it wants to count or fail and reaches the real one
 * through the base method; the rest keep working without code of their own.
 */
#pragma once

// A journal slot store that passes every call on to another: the base of
// the tests' stores that count or fail one of the calls.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "journal/outcome.h"
#include "journal/slot_files.h"

namespace tessaryn::testing {

class ForwardingSlotStore : public journal::JournalSlotStore {
 public:
  // Takes ownership; inner must not be null, as the methods use it without a check.
  explicit ForwardingSlotStore(std::unique_ptr<journal::JournalSlotStore> inner)
      : inner_(std::move(inner)) {}

  journal::JournalResult<std::optional<std::string>> read_journal_slot(
      journal::JournalSlotId slot) override {
    return inner_->read_journal_slot(slot);
  }
  journal::JournalResult<void> write_journal_slot(journal::JournalSlotId slot,
                                                  std::string_view bytes) override {
    return inner_->write_journal_slot(slot, bytes);
  }
  journal::JournalResult<journal::FirstStartMark> first_start_mark() override {
    return inner_->first_start_mark();
  }
  journal::JournalResult<void> set_first_start_mark(journal::FirstStartMark mark) override {
    return inner_->set_first_start_mark(mark);
  }
  journal::JournalResult<void> remove_first_start_mark(
      const std::function<void()>& removed) override {
    // Passed through uncalled: whether and when removed runs is up to the inner store.
    return inner_->remove_first_start_mark(removed);
  }
  std::string protection_facts(std::string_view name) const override {
    return inner_->protection_facts(name);
  }

 private:
  std::unique_ptr<journal::JournalSlotStore> inner_;
};

}  // namespace tessaryn::testing
