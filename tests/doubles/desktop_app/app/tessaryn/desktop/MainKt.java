package app.tessaryn.desktop;

public final class MainKt {
  private MainKt() {}

  public static void main(String[] args) throws java.io.IOException {
    DesktopDouble.run("MainKt", args);
  }
}
