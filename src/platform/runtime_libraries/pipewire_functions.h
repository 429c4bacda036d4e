#pragma once

// Every function of libpipewire-0.3 the backends may call, one
// X(name) each (SPA is headers only). A function missing
// here fails the link; one the loaded library lacks fails its load.
#define VESK_PIPEWIRE_FUNCTIONS(X) \
  X(pw_init)                       \
  X(pw_deinit)                     \
  X(pw_get_library_version)        \
  X(pw_context_new)                \
  X(pw_context_destroy)            \
  X(pw_context_connect)            \
  X(pw_context_connect_fd)         \
  X(pw_context_get_properties)     \
  X(pw_core_disconnect)            \
  X(pw_loop_new)                   \
  X(pw_loop_destroy)               \
  X(pw_thread_loop_new)            \
  X(pw_thread_loop_destroy)        \
  X(pw_thread_loop_start)          \
  X(pw_thread_loop_stop)           \
  X(pw_thread_loop_lock)           \
  X(pw_thread_loop_unlock)         \
  X(pw_thread_loop_signal)         \
  X(pw_thread_loop_wait)           \
  X(pw_thread_loop_get_loop)       \
  X(pw_properties_new)             \
  X(pw_properties_new_dict)        \
  X(pw_properties_new_string)      \
  X(pw_properties_copy)            \
  X(pw_properties_free)            \
  X(pw_properties_set)             \
  X(pw_properties_setf)            \
  X(pw_properties_get)             \
  X(pw_properties_update)          \
  X(pw_stream_new)                 \
  X(pw_stream_new_simple)          \
  X(pw_stream_destroy)             \
  X(pw_stream_add_listener)        \
  X(pw_stream_connect)             \
  X(pw_stream_disconnect)          \
  X(pw_stream_dequeue_buffer)      \
  X(pw_stream_queue_buffer)        \
  X(pw_stream_update_params)       \
  X(pw_stream_update_properties)   \
  X(pw_stream_get_properties)      \
  X(pw_stream_get_state)           \
  X(pw_stream_get_node_id)         \
  X(pw_stream_get_core)            \
  X(pw_stream_set_active)          \
  X(pw_stream_flush)               \
  X(pw_stream_state_as_string)     \
  X(pw_stream_get_time_n)          \
  /* end */
