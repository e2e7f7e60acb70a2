// Relationship fields: lazy loading, and both ends kept in step in memory.
#include <algorithm>

#include "shared/db/errors.hpp"
#include "shared/db/schema.hpp"
#include "shared/db/session_impl.hpp"

namespace shared::db::detail {

namespace {

// Thrown when a field has to read rows but its record has no session. The message names the
// relationship and its owning table.
[[noreturn]] void closed_session(const Relationship& r) {
  throw UsageError("cannot load " + r.name + " of a " + r.owner->name + " record: it is not in an open session");
}

// Reaches the collection field of `record` for `r` through the field ops. The collection accessor
// is called directly, so `r` has to be a collection relationship.
CollectionBase& collection_of(Base& record, const Relationship& r) { return *r.ops->collection(record); }

}  // namespace

// Finds this field's relationship by looking for the one whose accessor returns this very object.
// Field and metadata are linked by address, not by name, and each call scans the table's
// relationships.
const Relationship& ReferenceBase::meta() const {
  const Table& t = owner_->table();
  for (const auto& r : t.relationships)
    if (r.ops->reference && r.ops->reference(*owner_) == this) return r;
  throw UsageError("a reference field of " + t.name + " is missing from its table definition");
}

std::shared_ptr<Base> ReferenceBase::get_base() const {
  if (loaded_ && changed_) return target_;  // set in memory and not flushed yet: memory wins
  const Relationship& r = meta();
  // The foreign key's wire text. `encode` returns false for a null key, such as an unset optional
  // or a nil uuid.
  const Column& fk = r.owner->columns[static_cast<std::size_t>(r.fk_column())];
  std::string fk_text;
  const bool fk_set = fk.ops->encode(*owner_, fk_text);
  // A cached target is reused only while it still agrees with the key: both absent, or the
  // target's primary key text equal to the key text.
  if (loaded_) {
    if (!target_ && !fk_set) return nullptr;
    if (target_ && fk_set && pk_text(*target_) == fk_text) return target_;
    // The foreign key was changed directly since the reference was read: read it again.
  }
  // A null key means there is no parent, and caching that saves a read on the next call.
  if (!fk_set) {
    target_.reset();
    loaded_ = true;
    return nullptr;
  }
  auto& st = owner_->_state();
  // A transient record has no stored parent to find, so it gets null. A record that was stored
  // must fail loudly rather than return a misleading null.
  if (!st.session) {
    if (st.status == Status::transient) return nullptr;
    closed_session(r);
  }
  target_ = st.session->get(r.target(), fk_text);
  loaded_ = true;
  return target_;
}

// Changes memory only; `changed_` makes the flush write the key. The other end's collection is
// kept in step: the child is detached from the old parent and attached to the new one.
void ReferenceBase::set_base(std::shared_ptr<Base> target) {
  const Relationship& r = meta();
  std::shared_ptr<Base> old;
  if (loaded_) {
    old = target_;
  } else if (auto* session = owner_->_state().session) {
    // Not read yet: the old parent matters only if it is in memory with its collection loaded.
    std::string fk_text;
    if (r.owner->columns[static_cast<std::size_t>(r.fk_column())].ops->encode(*owner_, fk_text)) {
      old = session->identity_lookup(r.target(), fk_text);
    }
  }
  target_ = target;
  loaded_ = true;
  changed_ = true;
  const Relationship* back = r.other_end();
  if (!back) return;
  // If the old parent's collection is not loaded yet, `detach` records the removal, so a later
  // load of that collection leaves this child out.
  if (old && old != target) collection_of(*old, *back).detach(owner_);
  if (target) {
    collection_of(*target, *back).attach(owner_->shared_from_this());
  } else if (back->kind == RelationshipKind::owning_collection) {
    // A child cut loose from an owning collection is noted in its state, so a flush can tell it
    // was orphaned.
    owner_->_state().orphaned_from.push_back(back);
  }
}

// Called when a parent's collection loads. An unflushed set made in memory is kept instead of
// being overwritten with the stored parent.
void ReferenceBase::set_loaded(std::shared_ptr<Base> target) {
  if (loaded_ && changed_) return;
  target_ = std::move(target);
  loaded_ = true;
}

void ReferenceBase::unload() {
  target_.reset();
  loaded_ = false;
  changed_ = false;
}

const Relationship& CollectionBase::meta() const {
  const Table& t = owner_->table();
  for (const auto& r : t.relationships)
    if (r.ops->collection && r.ops->collection(*owner_) == this) return r;
  throw UsageError("a collection field of " + t.name + " is missing from its table definition");
}

// Loads once, merging stored children with additions made in memory and dropping removals made
// before the load. Example: stored A and B, with B removed and C added beforehand, gives A, C.
const std::vector<std::shared_ptr<Base>>& CollectionBase::items_base() const {
  if (loaded_) return items_;
  auto& st = owner_->_state();
  if (st.status == Status::transient || st.status == Status::pending) {
    // No row yet, so nothing to read: the collection is what was added in memory.
    loaded_ = true;
    removed_.clear();
    return items_;
  }
  const Relationship& r = meta();
  if (!st.session) closed_session(r);
  auto rows = st.session->load_children(r, *owner_);
  const Relationship* back = r.other_end();
  std::vector<std::shared_ptr<Base>> merged;
  for (auto& child : rows) {
    if (std::find(removed_.begin(), removed_.end(), child) != removed_.end()) continue;
    // Points each loaded child back at this owner without marking it changed, so reading the
    // child's reference needs no query.
    back->ops->reference(*child)->set_loaded(owner_->shared_from_this());
    merged.push_back(child);
  }
  // Additions already among the stored rows are not appended again, so each child appears once.
  for (auto& child : items_)
    if (std::find(merged.begin(), merged.end(), child) == merged.end()) merged.push_back(child);
  items_ = std::move(merged);
  removed_.clear();
  loaded_ = true;
  return items_;
}

void CollectionBase::add_base(std::shared_ptr<Base> child) {
  if (!child) throw UsageError("cannot add a null record to a collection");
  const Relationship& r = meta();
  const Relationship* back = r.other_end();
  // Setting the child's reference moves it here from any former parent and attaches it.
  ReferenceBase* ref = back->ops->reference(*child);
  // The reference already holds this owner, so only the collection is updated and the reference is
  // not marked changed again.
  if (ref->loaded() && ref->cached().get() == owner_) {
    attach(child);
    return;
  }
  ref->set_base(owner_->shared_from_this());
}

void CollectionBase::remove_base(const std::shared_ptr<Base>& child) {
  if (!child) return;
  const Relationship& r = meta();
  auto& st = owner_->_state();
  // Loads first when it can, so the removal comes out of `items_` instead of being kept in
  // `removed_`.
  if (!loaded_ && st.session) items_base();
  detach(child.get());
  ReferenceBase* ref = r.other_end()->ops->reference(*child);
  // Checks whether the child's reference points here. If it is loaded, the cached record is
  // compared; otherwise this owner's key text is compared with the child's foreign key text. Only
  // then is the reference cleared, so a child that has already moved keeps its new parent.
  const bool points_here = ref->loaded() ? ref->cached().get() == owner_ : pk_text(*owner_) == [&] {
    std::string fk_text;
    child->table().columns[static_cast<std::size_t>(r.other_end()->fk_column())].ops->encode(*child, fk_text);
    return fk_text;
  }();
  if (points_here) ref->set_base(nullptr);
}

// Calling it twice adds the child only once, and it cancels any pending removal of that child.
void CollectionBase::attach(const std::shared_ptr<Base>& child) {
  if (std::find(items_.begin(), items_.end(), child) == items_.end()) items_.push_back(child);
  removed_.erase(std::remove(removed_.begin(), removed_.end(), child), removed_.end());
}

// A removal is recorded only while the collection is unloaded, because a loaded collection already
// reflects it.
void CollectionBase::detach(const Base* child) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& item) { return item.get() == child; });
  if (it != items_.end()) items_.erase(it);
  if (!loaded_) removed_.push_back(const_cast<Base*>(child)->shared_from_this());
}

// Drops the child from both lists, including any pending removal.
void CollectionBase::forget(const Base* child) {
  auto gone = [&](const auto& item) { return item.get() == child; };
  items_.erase(std::remove_if(items_.begin(), items_.end(), gone), items_.end());
  removed_.erase(std::remove_if(removed_.begin(), removed_.end(), gone), removed_.end());
}

// Resets the collection so that the next read loads it again.
void CollectionBase::unload() {
  items_.clear();
  removed_.clear();
  loaded_ = false;
}

}  // namespace shared::db::detail
