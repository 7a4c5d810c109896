// The system library's commands on lists, tables, iteration, metatables and coroutines, in the order
// of the library's command table.
#include "libs/system/system_parts.h"
#include "libs/system/tables.h"

// Each entry pairs a command name with the function that runs it, and the entry of two null
// pointers closes the array, so a new command has to go before it. HaveItem and HasItem are two
// names for one handler, cmd_have_item, so a change to that function shows under both names.
const qmCommandEntry system_table_commands[] = {
    {"Sort", cmd_sort},
    {"InsertItem", cmd_insert_item},
    {"RemoveItem", cmd_remove_item},
    {"ListItems", cmd_list_items},
    {"Unpack", cmd_unpack},
    {"SetMetaTable", cmd_set_meta_table},
    {"GetMetaTable", cmd_get_meta_table},
    {"RawEqual", cmd_raw_equal},
    {"RawGet", cmd_raw_get},
    {"RawSet", cmd_raw_set},
    {"IPairs", cmd_ipairs},
    {"Pairs", cmd_pairs},
    {"NextItem", cmd_next_item},
    {"CopyTable", cmd_copy_table},
    {"ForEach", cmd_for_each},
    {"ForEachI", cmd_for_each_i},
    {"Concat", cmd_concat},
    {"HaveItem", cmd_have_item},
    {"HasItem", cmd_have_item},
    {"TableItems", cmd_table_items},
    {"IsTableEmpty", cmd_is_table_empty},
    {"Pack", cmd_pack},
    {"CreateList", cmd_create_list},
    {"SetListItems", cmd_set_list_items},
    {"GetItem", cmd_get_item},
    {"CreateCoroutine", cmd_create_coroutine},
    {"ResumeCoroutine", cmd_resume_coroutine},
    {"YieldCoroutine", cmd_yield_coroutine},
    {"GetCoroutineStatus", cmd_get_coroutine_status},
    {nullptr, nullptr},
};
