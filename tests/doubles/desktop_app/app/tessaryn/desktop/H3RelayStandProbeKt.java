package app.tessaryn.desktop;

public final class H3RelayStandProbeKt {
  private H3RelayStandProbeKt() {}

  public static void main(String[] args) throws java.io.IOException {
    DesktopDouble.run("H3RelayStandProbeKt", args);
  }
}
