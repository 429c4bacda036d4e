#pragma once

// Every function of libwayland-client the backends may call, one
// X(name) each: the whole client library of Wayland 1.21.
// A function missing here fails the link; one the loaded library lacks
// fails its load.
#define VESK_WAYLAND_CLIENT_FUNCTIONS(X)          \
  X(wl_array_add)                                 \
  X(wl_array_copy)                                \
  X(wl_array_init)                                \
  X(wl_array_release)                             \
  X(wl_display_cancel_read)                       \
  X(wl_display_connect)                           \
  X(wl_display_connect_to_fd)                     \
  X(wl_display_create_queue)                      \
  X(wl_display_disconnect)                        \
  X(wl_display_dispatch)                          \
  X(wl_display_dispatch_pending)                  \
  X(wl_display_dispatch_queue)                    \
  X(wl_display_dispatch_queue_pending)            \
  X(wl_display_flush)                             \
  X(wl_display_get_error)                         \
  X(wl_display_get_fd)                            \
  X(wl_display_get_protocol_error)                \
  X(wl_display_prepare_read)                      \
  X(wl_display_prepare_read_queue)                \
  X(wl_display_read_events)                       \
  X(wl_display_roundtrip)                         \
  X(wl_display_roundtrip_queue)                   \
  X(wl_event_queue_destroy)                       \
  X(wl_list_empty)                                \
  X(wl_list_init)                                 \
  X(wl_list_insert)                               \
  X(wl_list_insert_list)                          \
  X(wl_list_length)                               \
  X(wl_list_remove)                               \
  X(wl_log_set_handler_client)                    \
  X(wl_proxy_add_dispatcher)                      \
  X(wl_proxy_add_listener)                        \
  X(wl_proxy_create)                              \
  X(wl_proxy_create_wrapper)                      \
  X(wl_proxy_destroy)                             \
  X(wl_proxy_get_class)                           \
  X(wl_proxy_get_id)                              \
  X(wl_proxy_get_listener)                        \
  X(wl_proxy_get_tag)                             \
  X(wl_proxy_get_user_data)                       \
  X(wl_proxy_get_version)                         \
  X(wl_proxy_marshal)                             \
  X(wl_proxy_marshal_array)                       \
  X(wl_proxy_marshal_array_constructor)           \
  X(wl_proxy_marshal_array_constructor_versioned) \
  X(wl_proxy_marshal_array_flags)                 \
  X(wl_proxy_marshal_constructor)                 \
  X(wl_proxy_marshal_constructor_versioned)       \
  X(wl_proxy_marshal_flags)                       \
  X(wl_proxy_set_queue)                           \
  X(wl_proxy_set_tag)                             \
  X(wl_proxy_set_user_data)                       \
  X(wl_proxy_wrapper_destroy)                     \
  /* end */
