// What the dos library's files share: the command functions each file defines for the one table, and
// the program-wide settings of the library.
#pragma once
#include "engine/state.h"

// Gives the files of this folder one shared signature for commands and one shared settings object.
// A command file defines functions with the DOS_COMMAND form, the table in dos_commands.cpp refers
// to them, and the reading and writing commands consult the settings on each call. A change
// therefore takes effect at once, also for files that are already open.
struct qmDosSettings {
    // Holds 0 or 1, as cmd_set_io_mode refuses other values before storing.
    int io_mode;         // 1: unbuffered stream operations
    // Stored as the script gave it: 0 ends a written line with one byte, any other value with two.
    int carriage_return; // line ends written as CR LF
};
extern qmDosSettings dos_settings;

// In file_commands.cpp the returned int does two jobs: 0 or 1 is the number of results pushed,
// larger values are error codes such as 1009.
#define DOS_COMMAND(name) int name(qmVmState *L)

// the commands, in table order
DOS_COMMAND(cmd_open_file);
DOS_COMMAND(cmd_eof);
DOS_COMMAND(cmd_read_chr);
DOS_COMMAND(cmd_read_line);
DOS_COMMAND(cmd_read_string);
DOS_COMMAND(cmd_seek);
DOS_COMMAND(cmd_write_chr);
DOS_COMMAND(cmd_write_line);
DOS_COMMAND(cmd_write_string);
DOS_COMMAND(cmd_exists);
DOS_COMMAND(cmd_file_size);
DOS_COMMAND(cmd_path_part);
DOS_COMMAND(cmd_file_part);
DOS_COMMAND(cmd_make_directory);
DOS_COMMAND(cmd_get_volume_info);
DOS_COMMAND(cmd_delete_file);
DOS_COMMAND(cmd_change_directory);
DOS_COMMAND(cmd_get_volume_name);
DOS_COMMAND(cmd_close_file);
DOS_COMMAND(cmd_read_directory);
DOS_COMMAND(cmd_full_path);
DOS_COMMAND(cmd_copy_file);
DOS_COMMAND(cmd_rename);
DOS_COMMAND(cmd_is_directory);
DOS_COMMAND(cmd_crc32);
DOS_COMMAND(cmd_write_short);
DOS_COMMAND(cmd_write_int);
DOS_COMMAND(cmd_write_float);
DOS_COMMAND(cmd_read_short);
DOS_COMMAND(cmd_read_int);
DOS_COMMAND(cmd_read_float);
DOS_COMMAND(cmd_file_pos);
DOS_COMMAND(cmd_match_pattern);
DOS_COMMAND(cmd_flush_file);
DOS_COMMAND(cmd_set_io_mode);
DOS_COMMAND(cmd_get_file_attributes);
DOS_COMMAND(cmd_set_file_attributes);
DOS_COMMAND(cmd_file_length);
DOS_COMMAND(cmd_open_directory);
DOS_COMMAND(cmd_close_directory);
DOS_COMMAND(cmd_next_directory_entry);
DOS_COMMAND(cmd_write_function);
DOS_COMMAND(cmd_read_function);
DOS_COMMAND(cmd_define_virtual_file);
DOS_COMMAND(cmd_read_table);
DOS_COMMAND(cmd_write_table);
DOS_COMMAND(cmd_get_current_directory);
DOS_COMMAND(cmd_define_virtual_file_from_string);
DOS_COMMAND(cmd_undefine_virtual_string_file);
DOS_COMMAND(cmd_file_to_string);
DOS_COMMAND(cmd_string_to_file);
DOS_COMMAND(cmd_get_env);
DOS_COMMAND(cmd_set_env);
DOS_COMMAND(cmd_unset_env);
DOS_COMMAND(cmd_md5);
DOS_COMMAND(cmd_file_lines);
DOS_COMMAND(cmd_file_attributes);
DOS_COMMAND(cmd_get_asset);
DOS_COMMAND(cmd_read_byte);
DOS_COMMAND(cmd_write_byte);
DOS_COMMAND(cmd_read_bytes);
DOS_COMMAND(cmd_write_bytes);
DOS_COMMAND(cmd_directory_items);
DOS_COMMAND(cmd_move_file);
DOS_COMMAND(cmd_use_carriage_return);
DOS_COMMAND(cmd_have_volume);
DOS_COMMAND(cmd_get_directory_entry);
DOS_COMMAND(cmd_rewind_directory);
DOS_COMMAND(cmd_count_directory_entries);
DOS_COMMAND(cmd_monitor_directory);
DOS_COMMAND(cmd_make_host_path);
DOS_COMMAND(cmd_continue_async_operation);
DOS_COMMAND(cmd_cancel_async_operation);
DOS_COMMAND(cmd_canonize_path);
DOS_COMMAND(cmd_is_absolute_path);
DOS_COMMAND(cmd_get_start_directory);
DOS_COMMAND(cmd_get_program_directory);
DOS_COMMAND(cmd_set_file_encoding);
DOS_COMMAND(cmd_execute);
DOS_COMMAND(cmd_run);
DOS_COMMAND(cmd_get_temp_file_name);
DOS_COMMAND(cmd_compress_file);
DOS_COMMAND(cmd_decompress_file);
DOS_COMMAND(cmd_apply_patch);

// the __gc of the userdata types
DOS_COMMAND(dir_items_gc);
// Has the command signature because make_userdata_type pushes it as a command, but it has no row
// in dos_commands, so scripts get no global for it.
DOS_COMMAND(file_lines_gc);
// Closes the streams of the FileLines iterators still open (part of dos_shutdown).
void close_file_lines();
