/*
 * Lets a statement iterate over a vector in the caller's memory without copying it. Registration
 * gives the engine a table of callbacks, and binding attaches the vector's address to a parameter.
 * The plan chosen in best_index routes that address to filter, which stores it in the cursor; eof,
 * column and next then walk the vector by position. Nothing here owns the vector.
 */
#include "core/rowid_list.h"

#include <sqlite3.h>

#include <new>

namespace morvane {
namespace {

// The table-valued function rowid_list(?): an eponymous-only virtual table
// whose hidden column takes a pointer to a std::vector<std::int64_t> and
// whose one visible column lists its values in order.
constexpr const char* kRowidListPointer = "morvane_rowid_list";

// base must stay the first member: the engine holds only its address, and the callbacks cast that
// back to the whole cursor.
struct RowidListCursor {
  sqlite3_vtab_cursor base;
  const std::vector<std::int64_t>* rowids = nullptr;
  std::size_t pos = 0;
};

int rowid_list_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  const int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(candidate_rowid INTEGER, candidate_list HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  auto* vtab = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (vtab == nullptr) return SQLITE_NOMEM;
  *vtab = sqlite3_vtab{};
  *out = vtab;
  return SQLITE_OK;
}

int rowid_list_disconnect(sqlite3_vtab* vtab) {
  sqlite3_free(vtab);
  return SQLITE_OK;
}

// Only a plan that is given the list is usable.
int rowid_list_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn == 1 && c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      // The argument is not available at this place in the join order; refusing the plan makes the
      // planner look for another.
      if (!c.usable) return SQLITE_CONSTRAINT;
      // An argvIndex of 1 delivers the list as argv[0] in filter. omit spares the engine's own
      // check of the equality, which could not hold because the hidden column reads back as NULL.
      info->aConstraintUsage[i].argvIndex = 1;
      info->aConstraintUsage[i].omit = 1;
      info->estimatedCost = 1;
      info->estimatedRows = 1000;
      return SQLITE_OK;
    }
  }
  return SQLITE_CONSTRAINT;
}

int rowid_list_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cursor = new (std::nothrow) RowidListCursor();
  if (cursor == nullptr) return SQLITE_NOMEM;
  *out = &cursor->base;
  return SQLITE_OK;
}

int rowid_list_close(sqlite3_vtab_cursor* cursor) {
  delete reinterpret_cast<RowidListCursor*>(cursor);
  return SQLITE_OK;
}

int rowid_list_filter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
  auto* cursor = reinterpret_cast<RowidListCursor*>(base);
  // The engine yields null unless the value was bound as a pointer under this same type name, so
  // an ordinary SQL value gives no rows.
  cursor->rowids = argc > 0 ? static_cast<const std::vector<std::int64_t>*>(
                                  sqlite3_value_pointer(argv[0], kRowidListPointer))
                            : nullptr;
  cursor->pos = 0;
  return SQLITE_OK;
}

int rowid_list_next(sqlite3_vtab_cursor* base) {
  ++reinterpret_cast<RowidListCursor*>(base)->pos;
  return SQLITE_OK;
}

int rowid_list_eof(sqlite3_vtab_cursor* base) {
  const auto* cursor = reinterpret_cast<RowidListCursor*>(base);
  // With three rowids, positions 0 to 2 are rows and 3 ends the scan; an empty vector ends it at
  // once.
  return cursor->rowids == nullptr || cursor->pos >= cursor->rowids->size();
}

int rowid_list_column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int col) {
  const auto* cursor = reinterpret_cast<RowidListCursor*>(base);
  if (col == 0) sqlite3_result_int64(ctx, (*cursor->rowids)[cursor->pos]);
  else sqlite3_result_null(ctx);
  return SQLITE_OK;
}

// The position serves as rowid, so duplicate values in the vector remain distinct rows.
int rowid_list_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(reinterpret_cast<RowidListCursor*>(base)->pos);
  return SQLITE_OK;
}

sqlite3_module rowid_list_module() {
  sqlite3_module m{};  // version 0; no xCreate: eponymous only, never stored in a schema
  m.xConnect = rowid_list_connect;
  m.xBestIndex = rowid_list_best_index;
  m.xDisconnect = rowid_list_disconnect;
  m.xOpen = rowid_list_open;
  m.xClose = rowid_list_close;
  m.xFilter = rowid_list_filter;
  m.xNext = rowid_list_next;
  m.xEof = rowid_list_eof;
  m.xColumn = rowid_list_column;
  m.xRowid = rowid_list_rowid;
  return m;
}

// The engine keeps this address, not a copy, hence the static lifetime.
const sqlite3_module kRowidListModule = rowid_list_module();

}  // namespace

Status<AppError> register_rowid_list(const Connection& conn) {
  const int rc = sqlite3_create_module_v2(conn.get(), "rowid_list", &kRowidListModule, nullptr, nullptr);
  if (rc != SQLITE_OK) return err(engine_error(conn.get(), rc));
  return Unit{};
}

Status<AppError> bind_rowid_list(Statement& st, int index, const std::vector<std::int64_t>& rowids) {
  // The cast only satisfies the API, since filter restores the const; the null destructor leaves
  // ownership with the caller.
  const int rc = sqlite3_bind_pointer(st.get(), index, const_cast<std::vector<std::int64_t>*>(&rowids),
                                      kRowidListPointer, nullptr);
  if (rc != SQLITE_OK) return err(engine_error(st.connection(), rc));
  return Unit{};
}

}  // namespace morvane
