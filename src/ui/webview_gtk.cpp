// The window shell on GTK 3 and WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "ui/webview.h"
#include "ui/webview_shared.h"

namespace tq {
namespace {

// The signal name, the handler registration and the page's script all use this name. The script
// reaches it with a dot, so it has to stay a valid JavaScript identifier.
constexpr const char* kMessageChannel = "tqHost";

// The idle callback that drains the queue holds its own reference, so a drain that is
// already scheduled when the window goes finds the queue closed instead of freed.
gboolean DrainTasks(gpointer data) {
  (*static_cast<std::shared_ptr<detail::TaskQueue>*>(data))->Drain();
  // One run per source: Drain empties the queue, and the next Push that needs a wake makes
  // Dispatch add a new source.
  return G_SOURCE_REMOVE;
}

// GLib calls this when the idle source is destroyed, whether or not it ever ran, so the pointer
// that Dispatch allocated is freed once either way.
void ReleaseQueueRef(gpointer data) {
  delete static_cast<std::shared_ptr<detail::TaskQueue>*>(data);
}

// GTK takes channels from 0 to 1: 0x336699 splits into 51, 102 and 153, giving 0.2, 0.4 and 0.6.
// Alpha is fixed at opaque.
GdkRGBA ToRgba(uint32_t rgb) {
  const detail::Rgb parts = detail::SplitRgb(rgb);
  return GdkRGBA{parts.red / 255.0, parts.green / 255.0, parts.blue / 255.0, 1.0};
}

// The window's own background, painted before the web view has anything to show.
void PaintWindowBackground(GtkWidget* window, uint32_t rgb) {
  // The mask keeps the number to six digits, so the text is 37 characters plus the null whatever
  // the colour. Zero padding matters too: 0x1a2b has to become #001a2b.
  char css[64];
  std::snprintf(css, sizeof css, "window { background-color: #%06x; }",
                static_cast<unsigned>(rgb & 0xffffff));
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  // The provider is added to this window's own style context, which takes its own reference, so
  // other windows keep their theme and ours can be dropped below.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The icon of every window of the program (the folder chooser's too): the theme's
// when it has one of that name (an installed launcher), else the images given.
void SetDefaultIcon(const WindowOptions& options) {
  const std::string name(options.iconName);
  if (!name.empty() && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name.c_str())) {
    gtk_window_set_default_icon_name(name.c_str());
    return;
  }
  GList* icons = nullptr;
  for (std::string_view image : options.iconImages) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // No loader means that PNG cannot be decoded here at all, so the remaining images are not
    // tried.
    if (!loader) break;
    const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image.data()),
                                              image.size(), nullptr);
    // Close stands first in the condition so that it runs even after a failed write: a loader has
    // to be closed before its last reference goes. An image that fails either step is skipped.
    if (gdk_pixbuf_loader_close(loader, nullptr) && read) {
      // The pixbuf belongs to the loader, so the list takes a reference of its own to outlive it.
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader))
        icons = g_list_append(icons, g_object_ref(icon));
    }
    g_object_unref(loader);
  }
  if (icons) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

// The running executable's file name, which names the browser profile's folders.
std::string ExecutableFileName() {
  // The error code form keeps a failed read from throwing. The fallbacks are GLib's program name,
  // then a fixed one, so the profile folder name is not empty for want of a path.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.filename().empty()) return g_get_prgname() ? g_get_prgname() : "tarnquill-launcher";
  return exe.filename().string();
}

}  // namespace

// The signal handlers get a raw pointer to this object, so it has to stay at one address. The
// window owns the view once it is added, which is why both pointers are cleared together. The
// content manager is held by a separate reference, released in the destructor.
struct WebView::Impl {
  GtkWidget* window = nullptr;  // Null once GTK has destroyed the window.
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  detail::DocumentGate gate;
  std::shared_ptr<detail::TaskQueue> queue = std::make_shared<detail::TaskQueue>();

  // The queue is closed first, so an idle drain that is still scheduled runs nothing against a
  // dying window. Destroying the window then calls OnDestroy synchronously, while the members are
  // still alive.
  ~Impl() {
    queue->Close();
    if (window) gtk_widget_destroy(window);
    if (content) g_object_unref(content);
  }

  // Runs when the user closes the window and also from the destructor. The null pointers turn
  // later calls such as Evaluate or LoadHtml into no-ops. Quitting is tried only inside a main
  // loop, since GTK complains otherwise.
  static void OnDestroy(GtkWidget*, Impl* self) {
    self->window = nullptr;
    self->view = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  // The property changes on losing activity as well as on gaining it, hence the second test.
  static void OnActiveChanged(GtkWindow* window, GParamSpec*, Impl* self) {
    if (self->view && gtk_window_is_active(window)) gtk_widget_grab_focus(GTK_WIDGET(self->view));
  }

  // Returning TRUE tells WebKit the event is dealt with, so no menu opens.
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                Impl*) {
    return TRUE;
  }

  // Only the document we load may be shown: every other navigation, in the top frame
  // or any other, and every request for a new window is refused.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, Impl* self) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // AllowNavigation uses up the pass that LoadHtml set, so it must be asked once per
        // navigation. A request without an address is refused.
        if (uri && self->gate.AllowNavigation(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      // Other decisions, such as those about a response, are left to WebKit's default handling.
      default: return FALSE;
    }
  }

  // No new view is handed back, so a window.open that gets this far opens nothing.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, Impl*) { return nullptr; }

  // The sender's address is taken from the view and compared by the gate. Values other than
  // strings are dropped, which is why the posting function converts its argument with String
  // first.
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              Impl* self) {
    const char* source = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    if (!source) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);
    self->gate.Deliver(source, std::move(message));
  }

  // GTK's own chooser, or the desktop's through its portal when GTK uses one.
  static void OnFolderPicked(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Stays empty unless the dialog was accepted with a local path, so the handler is answered on
    // a cancel too.
    std::string folder;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        folder = name;
        g_free(name);
      }
    }
    (*static_cast<FolderHandler*>(data))(std::move(folder));
    // Drops the reference PickFolder received on creating the chooser. When the chooser goes, so
    // does its signal closure, and ReleaseFolderHandler then frees the handler.
    g_object_unref(dialog);
  }

  static void ReleaseFolderHandler(gpointer data, GClosure*) {
    delete static_cast<FolderHandler*>(data);
  }

  // Finishing the call is what yields the result or the error, and both belong to the caller. They
  // are released unread, so a script that throws goes unreported.
  static void OnEvaluated(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
  }
};

WebView::WebView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
WebView::~WebView() = default;

Result<std::unique_ptr<WebView>> WebView::Create(const WindowOptions& options) {
  // Unlike gtk_init, this returns false without a display and does not end the process, so the
  // caller can report the failure.
  if (!gtk_init_check(nullptr, nullptr)) return Fail("cannot open a display");

  auto impl = std::make_unique<Impl>();
  const std::string profile = ExecutableFileName();
  gchar* dataDir = g_build_filename(g_get_user_data_dir(), profile.c_str(), nullptr);
  gchar* cacheDir = g_build_filename(g_get_user_cache_dir(), profile.c_str(), nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDir, "base-cache-directory", cacheDir, nullptr);
  g_free(dataDir);
  g_free(cacheDir);
  // The context keeps its own reference to the data manager, as the view does to the context, so
  // each local one is dropped after use.
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  impl->content = webkit_user_content_manager_new();
  // Both properties can be set only at construction, so the context and the content manager have
  // to exist first.
  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", impl->content, nullptr));
  g_object_unref(context);
  if (!impl->view) return Fail("cannot create the web view");

  // The view paints this colour until the page paints its own, so no white frame
  // shows between the window appearing and the page's first paint.
  const GdkRGBA background = ToRgba(options.background);
  webkit_web_view_set_background_color(impl->view, &background);

  WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

  // Still valid after the unique_ptr is moved into the WebView below, as the move does not
  // relocate the object.
  Impl* self = impl.get();
  g_signal_connect(impl->view, "context-menu", G_CALLBACK(Impl::OnContextMenu), self);
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(Impl::OnDecidePolicy), self);
  g_signal_connect(impl->view, "create", G_CALLBACK(Impl::OnCreate), self);
  // Connected before the channel is registered, so that no message can arrive without a listener.
  // The part after the colons limits the signal to this channel.
  const std::string signal = std::string("script-message-received::") + kMessageChannel;
  g_signal_connect(impl->content, signal.c_str(), G_CALLBACK(Impl::OnScriptMessage), self);
  webkit_user_content_manager_register_script_message_handler(impl->content, kMessageChannel);

  SetDefaultIcon(options);
  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl->window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl->window), options.width, options.height);
  gtk_window_set_resizable(GTK_WINDOW(impl->window), TRUE);
  // Zero or less in both sizes means no limit, and no hint is set.
  if (options.minWidth > 0 || options.minHeight > 0) {
    GdkGeometry limits{};
    limits.min_width = options.minWidth;
    limits.min_height = options.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(impl->window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  }
  // Done before the window is shown, so its first frame already has the colour.
  PaintWindowBackground(impl->window, options.background);
  if (options.centre) gtk_window_set_position(GTK_WINDOW(impl->window), GTK_WIN_POS_CENTER);
  g_signal_connect(impl->window, "destroy", G_CALLBACK(Impl::OnDestroy), self);
  g_signal_connect(impl->window, "notify::is-active", G_CALLBACK(Impl::OnActiveChanged), self);
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  gtk_widget_show_all(impl->window);
  gtk_widget_grab_focus(GTK_WIDGET(impl->view));

  return std::unique_ptr<WebView>(new WebView(std::move(impl)));
}

std::string_view WebView::CreateFailureLine() { return "Failed to initialize WebKitGTK web view."; }

std::unique_ptr<WebView> WebView::CreateOrReport(const WindowOptions& options) {
  return detail::WindowOrFailureLine(Create(options));
}

void WebView::Present() {
  if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}

// Runs in the top frame before the page's own scripts, on every address, since both lists are
// null. Only documents that start later get it, so call this before LoadHtml.
void WebView::AddInitScript(const std::string& script) {
  WebKitUserScript* user =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl_->content, user);
  webkit_user_script_unref(user);
}

// Evaluates to a function that holds on to the message handler object and posts its argument as a
// string.
std::string WebView::PostFunctionExpression() const {
  return std::string(
             "(function (h) { return function (m) { h.postMessage(String(m)); }; })"
             "(window.webkit.messageHandlers.") +
         kMessageChannel + ")";
}

void WebView::OnMessage(MessageHandler handler) { impl_->gate.SetHandler(std::move(handler)); }

void WebView::LoadHtml(const std::string& html, const std::string& baseUri) {
  if (!impl_->view) return;
  // Must precede the load: the policy handler refuses any navigation the gate does not expect. The
  // base address also becomes the document's own, against which message senders are checked.
  impl_->gate.Expect(baseUri);
  webkit_web_view_load_html(impl_->view, html.c_str(), baseUri.c_str());
}

void WebView::Evaluate(const std::string& script) {
  if (!impl_->view) return;
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      Impl::OnEvaluated, nullptr);
}

// With the window gone, the handler is called at once, before this returns. Otherwise it is called
// later, from the response signal.
void WebView::PickFolder(const std::string& title, const std::string& start, FolderHandler done) {
  if (!impl_->window) {
    done("");
    return;
  }
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(impl_->window),
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // A start folder that no longer exists is ignored, and the chooser picks its own.
  if (!start.empty() && g_file_test(start.c_str(), G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  // The handler moves to the heap because the answer comes after this function has returned.
  g_signal_connect_data(chooser, "response", G_CALLBACK(Impl::OnFolderPicked),
                        new FolderHandler(std::move(done)), Impl::ReleaseFolderHandler,
                        GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Several pushes before a drain add one idle source, since only the first asks for a wake. Default
// priority is above GTK's redraw, so tasks do not wait behind painting as they would at idle
// priority.
void WebView::Dispatch(std::function<void()> task) {
  if (impl_->queue->Push(std::move(task))) {
    g_idle_add_full(G_PRIORITY_DEFAULT, DrainTasks,
                    new std::shared_ptr<detail::TaskQueue>(impl_->queue), ReleaseQueueRef);
  }
}

// Returns at once if the window is already gone, as nothing would be left to end the loop.
// Otherwise OnDestroy or Terminate ends it.
void WebView::Run() {
  if (impl_->window) gtk_main();
}

void WebView::Terminate() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace tq
