package app.tessaryn.desktop;

public final class H3RelayHealthProbeKt {
  private H3RelayHealthProbeKt() {}

  public static void main(String[] args) throws java.io.IOException {
    DesktopDouble.run("H3RelayHealthProbeKt", args);
  }
}
