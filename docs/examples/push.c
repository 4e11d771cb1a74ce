/* Push channel: a window for pushed identifiers, on the thread that pumps
 * its messages, and the order of calls around unloading. */
#include <windows.h>

#include <stdio.h>

#include "corvel/corvel.h"

static LRESULT CALLBACK push_window_proc(HWND window, UINT message, WPARAM wParam,
                                         LPARAM lParam) {
  if (message == CORVEL_PUSH_MESSAGE) {
    printf("pushed identifier %lu\n", (unsigned long)wParam);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

/* Runs on the thread that owns `window` and pumps its messages; every push
 * call of the process must come from this thread. */
int run_push_channel(HINSTANCE instance, const wchar_t* token) {
  WNDCLASSW window_class = {0};
  HWND window;
  MSG message;

  window_class.lpfnWndProc = push_window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"ExamplePushWindow";
  if (RegisterClassW(&window_class) == 0) return 0;
  window = CreateWindowW(L"ExamplePushWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, instance,
                         NULL);
  if (window == NULL) return 0;

  RegMsgRange(window, 0x1000, 0x1FFF);
  if (CreateConnection(token) == CORVEL_TOKEN_UNCHANGED) printf("already connected for it\n");

  while (GetMessageW(&message, NULL, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  /* Before FreeLibrary: stops the connection and anything that would
   * reconnect, so the library can go once its threads have ended. */
  DisConnection();
  DestroyWindow(window);
  return 1;
}
