package app.tessaryn.desktop;

public final class Phase9TargetDiagnosticsKt {
  private Phase9TargetDiagnosticsKt() {}

  public static void main(String[] args) throws java.io.IOException {
    DesktopDouble.run("Phase9TargetDiagnosticsKt", args);
  }
}
