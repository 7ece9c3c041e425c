// A web process extension for the memory benchmarks, loaded only when a benchmark names its folder
// (PELORN_AUTOMATION_WEB_EXTENSIONS, read under --automation). It gives the page's main world three
// functions the engine offers pages no other way to reach, nor WebKitGTK 4.1 the application:
// - __pelornCollectGarbage(): a full, synchronous collection of the script engine's heap. What a
//   page keeps can only be told from what it merely has not collected yet once one has run.
// - __pelornHeapStatistics(): what that heap holds, {heapSize, heapCapacity, extraMemorySize,
//   objectCount, objectTypeCounts: {class name: count}, ...}.
// - __pelornReleaseMemory(critical): what WebKit does when the system runs short of memory. It
//   empties its caches and gives back what its allocator holds free, and when critical also drops
//   its compiled script code, its style resolvers' caches and the fonts it is not drawing with.
//   What it then gives back was WebKit's to keep, not the page's.
//   c++ -shared -fPIC collect_extension.cpp $(pkg-config --cflags --libs webkit2gtk-web-extension-4.1)
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

// Exported by the script engine's library beside its public API, declared in headers it does not
// install.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef context);
extern "C" JSObjectRef JSGetMemoryUsageStatistics(JSContextRef context);
namespace WTF {
enum class Critical : bool { No, Yes };
enum class Synchronous : bool { No, Yes };
class MemoryPressureHandler {
 public:
  static MemoryPressureHandler& singleton();
  void releaseMemory(Critical, Synchronous);
};
}  // namespace WTF

namespace {

JSValueRef collect(JSContextRef context, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
  JSSynchronousGarbageCollectForDebugging(context);
  return JSValueMakeUndefined(context);
}

JSValueRef statistics(JSContextRef context, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
  return JSGetMemoryUsageStatistics(context);
}

JSValueRef release(JSContextRef context, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[], JSValueRef*) {
  const bool critical = argc > 0 && JSValueToBoolean(context, argv[0]);
  WTF::MemoryPressureHandler::singleton().releaseMemory(critical ? WTF::Critical::Yes : WTF::Critical::No,
                                                        WTF::Synchronous::Yes);
  return JSValueMakeUndefined(context);
}

void define(JSGlobalContextRef context, const char* name, JSObjectCallAsFunctionCallback callback) {
  JSStringRef key = JSStringCreateWithUTF8CString(name);
  JSObjectRef function = JSObjectMakeFunctionWithCallback(context, key, callback);
  JSObjectSetProperty(context, JSContextGetGlobalObject(context), key, function, kJSPropertyAttributeDontEnum, nullptr);
  JSStringRelease(key);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef context = webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  define(context, "__pelornCollectGarbage", collect);
  define(context, "__pelornHeapStatistics", statistics);
  define(context, "__pelornReleaseMemory", release);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
