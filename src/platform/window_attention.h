#pragma once
// Asking the user to look at the window while another one is in front.
struct GLFWwindow;

namespace platform {

// Flashes the window's task bar button until the window comes to the front (Windows), or sets
// the urgency hint in its WM_HINTS (X11). Window task only.
void RequestWindowAttention(GLFWwindow* window);

// The window has come to the front: ends a request that the system does not end by itself
// (the X11 urgency hint, which the client clears). Window task only.
void EndWindowAttention(GLFWwindow* window);

}  // namespace platform
