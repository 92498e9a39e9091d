package app.tessaryn.desktop;

import java.io.DataInputStream;
import java.io.File;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

// Stands in for the desktop application: reports how it was started on
// standard error, then sends each request of TESSARYN_DESKTOP_DOUBLE_REQUESTS
// (separated by line feeds; a version request when unset) as a relay frame
// and reports each reply. Exits 0 once every request got a non-empty reply.
final class DesktopDouble {
  private DesktopDouble() {}

  static void run(String mainClass, String[] args) throws IOException {
    StringBuilder report = new StringBuilder();
    report.append("main ").append(mainClass).append('\n');
    for (String arg : args) report.append("arg ").append(arg).append('\n');
    for (String property : new String[] {"jpackage.app-version", "compose.application.resources.dir",
        "compose.application.configure.swing.globals", "tessaryn.app.version",
        "tessaryn.launcher.path", "skiko.library.path"}) {
      report.append("property ").append(property).append('=')
          .append(System.getProperty(property)).append('\n');
    }
    for (String variable : new String[] {"TESSARYN_VPN_RELAY", "SKIKO_RENDER_API", "CLASSPATH"}) {
      report.append("env ").append(variable).append('=').append(System.getenv(variable)).append('\n');
    }
    String[] fds = new File("/proc/self/fd").list();
    report.append("fds ").append(fds == null ? "?" : String.valueOf(fds.length)).append('\n');
    System.err.print(report);
    System.err.flush();

    String requests = System.getenv("TESSARYN_DESKTOP_DOUBLE_REQUESTS");
    if (requests == null) {
      requests = "{\"schema_version\":3,\"message_type\":\"request\",\"request_id\":\"java-1\","
          + "\"command\":\"version\",\"payload\":{}}";
    }
    OutputStream out = new FileOutputStream(FileDescriptor.out);
    DataInputStream in = new DataInputStream(new FileInputStream(FileDescriptor.in));
    boolean answered = "stdio-v1".equals(System.getenv("TESSARYN_VPN_RELAY"));
    for (String request : requests.split("\n")) {
      byte[] payload = request.getBytes(StandardCharsets.UTF_8);
      byte[] length = {(byte) payload.length, (byte) (payload.length >>> 8),
          (byte) (payload.length >>> 16), (byte) (payload.length >>> 24)};
      out.write(length);
      out.write(payload);
      out.flush();
      byte[] replyLength = new byte[4];
      in.readFully(replyLength);
      int size = (replyLength[0] & 0xFF) | (replyLength[1] & 0xFF) << 8
          | (replyLength[2] & 0xFF) << 16 | (replyLength[3] & 0xFF) << 24;
      byte[] reply = new byte[size];
      in.readFully(reply);
      System.err.println("reply " + new String(reply, StandardCharsets.UTF_8));
      answered &= size > 0;
    }
    out.close();
    System.err.flush();
    System.exit(answered ? 0 : 2);
  }
}
